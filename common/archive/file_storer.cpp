#include "common/archive/file_storer.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/errors.h"
#include "base/text_format.h"
#include "common/archive/archive_errors.h"
#include "common/archive/vtw_stream.h"
#include "common/reading/reading_errors.h"
#include "platform/file_io.h"

namespace vtx {
namespace {

constexpr uint32_t kDosAttrReadOnly = 0x01;
constexpr uint32_t kDosAttrFolder = 0x10;
constexpr uint32_t kDosAttrArchive = 0x20;

// Puts the Unix mode in the upper 16 bits and DOS flags in the lower ones. An unknown mode of 0
// becomes 0755 for a folder or 0644 for a file, so a file gives 0x81A40020. Without the owner's
// write bit the DOS read-only flag is added: 0100444 gives 0x81240021.
uint32_t ExternalAttributes(uint32_t mode, bool is_folder) {
  if (mode == 0) mode = is_folder ? 040755 : 0100644;
  uint32_t dos = is_folder ? kDosAttrFolder : kDosAttrArchive;
  if (mode != 0 && (mode & 0200) == 0) dos |= kDosAttrReadOnly;
  return (mode << 16) | dos;
}

// Pads the number to eight digits, so fragment 1 of "a" is "a/00000001" and names sort in fragment
// order up to 99999999. Larger numbers get longer, and the buffer holds the longest 64-bit value.
std::string FragmentName(const std::string& stored, int64_t n) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(n));
  return stored + "/" + digits;
}

// Fragments count from 1. A file in one piece keeps its plain name and has 0 both as its fragment
// number and in its internal attributes, where 1 marks a fragment.
DirItem FileItem(const ArchiveSource& source, int64_t fragment_count, int64_t n) {
  DirItem item;
  item.name = fragment_count > 1 ? FragmentName(source.stored_name, n) : source.stored_name;
  item.dos_time = source.dos_time;
  item.external_attributes = ExternalAttributes(source.mode, false);
  item.internal_attributes = fragment_count > 1 ? 1 : 0;
  item.fragment = fragment_count > 1 ? n : 0;
  return item;
}

int32_t FailureCode(const std::exception& e) {
  if (dynamic_cast<const EVTXExceptionSkip*>(&e)) return kZipErrorSkip;
  if (auto z = dynamic_cast<const EZipError*>(&e)) return z->Code();
  return kZipErrorStore;
}

// A failure to open the file; a cancel is no failure and goes on.
FileFailure OpenFailure(const std::string& path) {
  FileFailure failure;
  failure.file_name = path;
  try {
    // Rethrows the exception being handled so that its type can be sorted out here. This works
    // only when called from inside a catch block; elsewhere it would end the program.
    throw;
  } catch (const EFileSnapshotBusy& e) {
    failure.code = kZipErrorRead;
    failure.message = e.what();
  } catch (const EOSError& e) {
    failure.code = kZipErrorOpen;
    failure.system_error = e.Error();
    failure.message = e.what();
  } catch (const EVTXExceptionBreak&) {
    // Stands before the general handler, so a cancel passes on to the caller instead of becoming a
    // failure of this file.
    throw;
  } catch (const std::exception& e) {
    failure.code = kZipErrorOpen;
    failure.message = e.what();
  }
  return failure;
}

// The state of a file the storer opened itself, taken before its first byte is read. A
// snapshot is one state by itself, and a source with its own opener is no file of its path.
std::optional<fs::FileStatus> StateBeforeReading(const ArchiveSource& source,
                                                 const TStream& stream) {
  if (source.open) return std::nullopt;
  auto* vtw = dynamic_cast<const TVTWStream*>(&stream);
  if (vtw && vtw->ThroughSnapshot()) return std::nullopt;
  // If the state cannot be read the result is empty, and the later comparison is skipped.
  return fs::Status(source.path);
}

// Nothing keeps other programs from writing a file while it is read; one that changed shows as
// a failure of the file, which the failure handler may have read again.
void CheckUnchangedWhileRead(const std::string& path, const std::optional<fs::FileStatus>& before) {
  if (!before) return;
  const std::optional<fs::FileStatus> now = fs::Status(path);
  if (!now) return;  // removed: what was open stays as it was read
  // The change time catches a write that kept the size and had its modification time set back. It
  // also moves when just the permissions change, which therefore counts as a change too.
  if (now->size != before->size || now->mtime_ns != before->mtime_ns ||
      now->ctime_ns != before->ctime_ns)
    throw EZipError(kZipErrorSizeChanged, FormatText(kChangedWhileReadText, {path}));
}

// Counts what the writer reads of a source.
class CountingStream : public TStream {
 public:
  CountingStream(TStream& inner, std::function<void(int64_t)> read)
      : inner_(inner), read_(std::move(read)) {}
  size_t Read(void* buffer, size_t count) override {
    size_t n = inner_.Read(buffer, count);
    if (n > 0) read_(static_cast<int64_t>(n));
    return n;
  }
  size_t Write(const void* buffer, size_t count) override { return inner_.Write(buffer, count); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return inner_.Seek(offset, origin); }
  int64_t Size() override { return inner_.Size(); }

 private:
  TStream& inner_;
  std::function<void(int64_t)> read_;
};

}  // namespace

FileStorer::FileStorer(ZipWriter& writer, FileStorerOptions options)
    : writer_(writer), options_(std::move(options)) {
  // Written from inside the writer's own steps: a cancel waits for its next event.
  writer_.on_data_written = [this](int64_t bytes) {
    progress_.Written(bytes);
    OverallProgress(ProgressPhase::ppProcess, false);
  };
}

FileStorer::~FileStorer() {
  writer_.on_data_written = nullptr;
}

// Drops leading slashes, so "/home/jan/a.txt" becomes "home/jan/a.txt". A path of slashes alone
// gives an empty name, which AddPlanned does not store.
std::string FileStorer::DefaultStoredName(const std::string& path) {
  size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

void FileStorer::AddSources(const std::vector<ArchiveSource>& sources) {
  int64_t total = 0;
  for (const auto& s : sources) total += s.size;
  progress_.Start(total);
  OverallProgress(ProgressPhase::ppStart);
  for (const auto& s : sources) {
    AddPlanned(s);
    OverallProgress(ProgressPhase::ppProcess);
  }
  writer_.Drain();
  progress_.Finish();
  OverallProgress(ProgressPhase::ppEnd);
}

void FileStorer::AddPlanned(const ArchiveSource& source) {
  ArchiveSource s = source;
  if (s.stored_name.empty())
    s.stored_name = on_store_name ? on_store_name(s.path) : DefaultStoredName(s.path);
  if (s.stored_name.empty()) return;
  progress_.StartFile(s.path, s.size);
  if (s.is_folder) {
    StoreFolder(s);
  } else if (!StoreUnopened(s) && !StoreFile(s)) {
    skipped_.push_back(s.path);
  }
  progress_.EndFile();
}

void FileStorer::StoreFolder(const ArchiveSource& source) {
  DirItem item;
  item.name = source.stored_name + "/";
  item.dos_time = source.dos_time;
  item.is_folder = true;
  item.external_attributes = ExternalAttributes(source.mode, true);
  // The first entry with a given name wins, and a repeated folder is passed over before the
  // callback sees it.
  if (writer_.HasEntry(item.name)) return;
  std::unique_ptr<TStream> none;
  if (after_open_source_file) after_open_source_file(source.path, none, item);
  writer_.AddEntry(item, nullptr);
}

std::unique_ptr<TStream> FileStorer::OpenSource(const ArchiveSource& source) {
  bool force = force_open_file_manager_ || options_.snapshot_every_file;
  // The request holds for one open. It is cleared before the attempt, so it does not carry over to
  // another file even if opening throws.
  force_open_file_manager_ = false;
  if (source.open)
    return std::make_unique<TVTWStream>(source.path, source.open(), options_.frag_chunk_size,
                                        options_.frag_threshold);
  TVTWStream::Options o;
  o.chunk_size = options_.frag_chunk_size;
  o.threshold = options_.frag_threshold;
  o.force_snapshot = force;
  o.open_locked = options_.open_locked_files;
  o.snapshots = options_.snapshots;
  return std::make_unique<TVTWStream>(source.path, o);
}

// Mirrors the source stream's own cut, so that a file decided before opening is the one entry
// the stream would have given.
bool FileStorer::Fragmented(int64_t size) const {
  // Either setting at 0 turns fragments off, and a file exactly as large as the threshold stays
  // whole.
  return options_.frag_chunk_size > 0 && options_.frag_threshold > 0 &&
         size > options_.frag_threshold;
}

// Returns true when the file needs no further work: its name is already in the archive, or the
// callback settled it and an entry without data was written. Files that would be split are left to
// StoreFile, as their entries depend on the stream.
bool FileStorer::StoreUnopened(const ArchiveSource& source) {
  if (!decide_unopened || source.open || Fragmented(source.size)) return false;
  DirItem item = FileItem(source, 1, 1);
  if (writer_.HasEntry(item.name)) return true;
  if (!decide_unopened(source, item)) return false;
  // The snapshot asked for the next open was meant for this file, which needs no open now.
  force_open_file_manager_ = false;
  writer_.BeginFile();
  writer_.AddEntry(item, nullptr);
  return true;
}

// Tries the file until it is stored, skipped or the handler gives up the archive.
bool FileStorer::StoreFile(const ArchiveSource& source) {
  while (true) {
    writer_.BeginFile();
    FileFailure failure;
    std::unique_ptr<TStream> stream;
    try {
      stream = OpenSource(source);
    } catch (...) {
      failure = OpenFailure(source.path);
    }
    if (stream) {
      failure.file_name = source.path;
      try {
        StoreWholeState(source, stream);
        return true;
      } catch (const EVTXExceptionBreak&) {
        throw;
      } catch (const EArchiveBroken&) {
        throw;
      } catch (const std::exception& e) {
        writer_.RollBackFile();
        progress_.RetryFile();
        failure.code = FailureCode(e);
        failure.message = e.what();
        if (auto os = dynamic_cast<const EOSError*>(&e)) failure.system_error = os->Error();
      }
    }
    ReportFailure(failure);
    if (failure.action == FileFailureAction::fxaRetry) continue;
    if (failure.action == FileFailureAction::fxaAbort)
      throw EZipError(failure.code, failure.message);
    return false;
  }
}

// The state is taken before the first read and compared after the last fragment. One check thus
// covers the whole file, and a change makes StoreFile roll back its fragments together.
void FileStorer::StoreWholeState(const ArchiveSource& source, std::unique_ptr<TStream>& stream) {
  const std::optional<fs::FileStatus> before = StateBeforeReading(source, *stream);
  StoreFragments(source, stream);
  CheckUnchangedWhileRead(source.path, before);
}

void FileStorer::ReportFailure(FileFailure& failure) {
  // Without a handler, or if it leaves the action alone, the file is skipped and the run goes on.
  failure.action = FileFailureAction::fxaIgnore;
  if (on_file_failure) on_file_failure(failure);
}

void FileStorer::StoreFragments(const ArchiveSource& source, std::unique_ptr<TStream>& stream) {
  auto* vtw = dynamic_cast<TVTWStream*>(stream.get());
  int64_t count = vtw ? vtw->FragmentCount() : 1;
  for (int64_t n = 1; n <= count; ++n) {
    if (n > 1) {
      vtw = dynamic_cast<TVTWStream*>(stream.get());
      if (!vtw) throw EVTXBase("Błąd wewnętrzny ZIPW01 - strumień fragmentów został podmieniony.");
      vtw->SelectFragment(n);
      vtw->Seek(0, SeekOrigin::kBeginning);
    }
    DirItem item = FileItem(source, count, n);
    if (writer_.HasEntry(item.name)) continue;
    if (after_open_source_file) after_open_source_file(source.path, stream, item);
    CountingStream counted(*stream, [this](int64_t bytes) { progress_.Read(bytes); });
    writer_.AddEntry(item, &counted);
  }
}

void FileStorer::OverallProgress(ProgressPhase phase, bool may_cancel) {
  if (!on_overall_progress) return;
  bool cancel = false;
  on_overall_progress(phase == ProgressPhase::ppStart ? 0.0 : progress_.Percent(), phase, cancel);
  if (cancel && may_cancel) throw EVTXExceptionBreak();
}

}  // namespace vtx
