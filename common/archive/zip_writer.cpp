#include "common/archive/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/byte_order.h"
#include "base/errors.h"
#include "base/text_format.h"
#include "common/archive/archive_errors.h"
#include "common/archive/compression_pool.h"
#include "common/archive/entry_cipher.h"
#include "common/archive/vtw_stream.h"
#include "common/reading/reading_errors.h"
#include "common/version.h"
#include "platform/file_io.h"

namespace vtx {
namespace {

constexpr uint32_t kDosTimeMin = 0x00210000;  // 1980-01-01 00:00:00
constexpr uint32_t kDosTimeMax = 0xFF9FBF7D;  // 2107-12-31 23:59:58
constexpr uint32_t kDosAttrReadOnly = 0x01;
constexpr uint32_t kDosAttrFolder = 0x10;
constexpr uint32_t kDosAttrArchive = 0x20;

// A failure of the archive's output or of the compression itself ends the whole archive; it
// is never taken for a failure of the file being stored.
class EArchiveBroken : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

uint32_t DosTimeOf(int64_t mtime_ns) {
  int64_t seconds = mtime_ns / 1'000'000'000;
  int32_t dos = UnixToDosTime(seconds);
  if (dos != -1) return static_cast<uint32_t>(dos);
  return seconds < 315'532'800 ? kDosTimeMin : kDosTimeMax;
}

uint32_t ExternalAttributes(uint32_t mode, bool is_folder) {
  if (mode == 0) mode = is_folder ? 040755 : 0100644;
  uint32_t dos = is_folder ? kDosAttrFolder : kDosAttrArchive;
  if (mode != 0 && (mode & 0200) == 0) dos |= kDosAttrReadOnly;
  return (mode << 16) | dos;
}

TZipWriter::Source SourceOf(const std::string& path, const fs::FileStatus& st) {
  TZipWriter::Source s;
  s.path = path;
  s.is_folder = st.is_folder;
  s.size = st.is_folder ? 0 : st.size;
  s.dos_time = DosTimeOf(st.mtime_ns);
  s.mode = static_cast<uint32_t>(st.mode);
  return s;
}

bool HasWildcard(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos;
}

// Sizes for which the local header carries ZIP64 fields: room for deflate's worst growth.
bool NeedsZip64Local(int64_t expected) {
  uint64_t worst = static_cast<uint64_t>(expected) + static_cast<uint64_t>(expected) / 256 + 65536;
  return worst >= zip::kMax32;
}

std::string FragmentName(const std::string& stored, int64_t n) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(n));
  return stored + "/" + digits;
}

void CheckCancel(bool cancel) {
  if (cancel) throw EVTXExceptionBreak();
}

int32_t FailureCode(const std::exception& e) {
  if (dynamic_cast<const EVTXExceptionSkip*>(&e)) return kZipErrorSkip;
  if (auto z = dynamic_cast<const EZipError*>(&e)) return z->Code();
  return kZipErrorStore;
}

}  // namespace

struct TZipWriter::Entry {
  zip::CentralHeader header;
  bool zip64_local = false;
  bool multi_block = false;
  bool started = false;
  bool ended = false;
  bool encrypted = false;
  std::unique_ptr<TEntryCipher> cipher;
};

struct TZipWriter::Job {
  std::shared_ptr<Entry> entry;
  std::shared_ptr<TCompressionBlock> block;  // none: the entry ends here
};

TZipWriter::TZipWriter(TStream& output, TZipWriterOptions options)
    : output_(output), options_(std::move(options)) {
  CheckCryptoMethod(options_.crypto_method);
  if (options_.level < 0 || options_.level > 9) options_.level = 4;
  if (options_.password.empty()) options_.crypto_method = cmNone;
  if (options_.crypto_method == cmNone) options_.password.clear();
  unsigned threads = options_.threads ? options_.threads : std::thread::hardware_concurrency();
  pool_ = std::make_unique<TCompressionPool>(std::max(1u, threads));
  position_ = static_cast<uint64_t>(output_.Position());
}

TZipWriter::~TZipWriter() = default;

std::string TZipWriter::DefaultStoredName(const std::string& path) {
  size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? std::string() : path.substr(first);
}

uint64_t TZipWriter::FileCount() const {
  return static_cast<uint64_t>(std::count_if(central_.begin(), central_.end(), [](const auto& h) {
    return h.name.empty() || h.name.back() != '/';
  }));
}

// ---- walking ----

void TZipWriter::AddFiles(const std::vector<std::string>& masks) {
  std::vector<Source> sources = Walk(masks);
  AddSources(sources);
}

std::vector<TZipWriter::Source> TZipWriter::Walk(const std::vector<std::string>& masks) {
  WalkResult out;
  for (const std::string& mask : masks) {
    size_t slash = mask.find_last_of('/');
    std::string last = slash == std::string::npos ? mask : mask.substr(slash + 1);
    if (HasWildcard(last)) {
      std::string folder = slash == std::string::npos ? "." : mask.substr(0, slash);
      if (folder.empty()) folder = "/";
      // The folder a mask names is walked wherever it lies, also behind a link.
      auto root = fs::Status(folder, true);
      if (root && root->is_folder) WalkFolder(folder, last, root->device, out);
      continue;
    }
    auto status = fs::Status(mask);
    if (!status || status->is_symlink) continue;
    if (!status->is_folder && !status->is_regular) continue;
    std::string path =
        mask.size() > 1 && mask.back() == '/' ? mask.substr(0, mask.size() - 1) : mask;
    if (out.paths.insert(path).second &&
        (!on_confirm_file || on_confirm_file(path, status->is_folder)))
      out.sources.push_back(SourceOf(path, *status));
    if (status->is_folder) WalkFolder(path, "*", status->device, out);
  }
  return std::move(out.sources);
}

void TZipWriter::WalkFolder(const std::string& folder, const std::string& mask, uint64_t device,
                            WalkResult& out) {
  std::vector<fs::FolderEntry> items;
  try {
    items = fs::ListFolder(folder);
  } catch (const EOSError& e) {
    TFileFailure failure{folder, kZipErrorFolder, e.Error(), e.what()};
    ReportFailure(failure);
    return;
  }
  for (const auto& item : items) {
    const auto& st = item.status;
    // Only what can be read as a file's bytes: opening a FIFO would wait for a writer, a
    // device could be endless, and reading some has effects of its own.
    if (st.is_symlink || (!st.is_folder && !st.is_regular)) continue;
    std::string path = folder == "/" ? "/" + item.name : folder + "/" + item.name;
    if (fs::MatchesMask(item.name, mask) && out.paths.insert(path).second &&
        (!on_confirm_file || on_confirm_file(path, st.is_folder)))
      out.sources.push_back(SourceOf(path, st));
    // A mount point is kept as a folder, but what is mounted there is another file system.
    if (st.is_folder && st.device == device) WalkFolder(path, mask, device, out);
  }
}

// ---- entries ----

void TZipWriter::AddSources(const std::vector<Source>& sources) {
  total_bytes_ = 0;
  done_bytes_ = 0;
  for (const auto& s : sources) total_bytes_ += s.size;
  OverallProgress(TProgressPhase::ppStart);
  for (const auto& s : sources) {
    AddPlanned(s);
    OverallProgress(TProgressPhase::ppProcess);
  }
  OverallProgress(TProgressPhase::ppEnd);
}

void TZipWriter::AddPlanned(const Source& source) {
  Source s = source;
  if (s.stored_name.empty())
    s.stored_name = on_store_name ? on_store_name(s.path) : DefaultStoredName(s.path);
  if (s.stored_name.empty()) return;
  if (s.is_folder) {
    StoreFolder(s);
  } else if (!StoreFile(s)) {
    skipped_.push_back(s.path);
  }
  done_bytes_ += s.size;
}

void TZipWriter::StoreFolder(const Source& source) {
  TDirItem item;
  item.name = source.stored_name + "/";
  item.dos_time = source.dos_time;
  item.is_folder = true;
  item.external_attributes = ExternalAttributes(source.mode, true);
  if (names_.count(item.name)) return;
  std::unique_ptr<TStream> none;
  if (after_open_source_file) after_open_source_file(source.path, none, item);
  QueueEntry(item, nullptr);
}

std::unique_ptr<TStream> TZipWriter::OpenSource(const Source& source) {
  bool force = force_open_file_manager_ || options_.snapshot_every_file;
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

bool TZipWriter::StoreFile(const Source& source) {
  while (true) {
    file_entries_.clear();
    TFileFailure failure;
    failure.file_name = source.path;
    std::unique_ptr<TStream> stream;
    try {
      stream = OpenSource(source);
    } catch (const EFileSnapshotBusy& e) {
      failure.code = kZipErrorRead;
      failure.message = e.what();
    } catch (const EOSError& e) {
      failure.code = kZipErrorOpen;
      failure.system_error = e.Error();
      failure.message = e.what();
    } catch (const EVTXExceptionBreak&) {
      throw;
    } catch (const std::exception& e) {
      failure.code = kZipErrorOpen;
      failure.message = e.what();
    }
    if (stream) {
      try {
        StoreFragments(source, stream);
        return true;
      } catch (const EVTXExceptionBreak&) {
        throw;
      } catch (const EArchiveBroken&) {
        throw;
      } catch (const std::exception& e) {
        RollBack();
        failure.code = FailureCode(e);
        failure.message = e.what();
        if (auto os = dynamic_cast<const EOSError*>(&e)) failure.system_error = os->Error();
      }
    }
    ReportFailure(failure);
    if (failure.action == TFileFailureAction::fxaRetry) continue;
    if (failure.action == TFileFailureAction::fxaAbort)
      throw EZipError(failure.code, failure.message);
    return false;
  }
}

void TZipWriter::ReportFailure(TFileFailure& failure) {
  failure.action = TFileFailureAction::fxaIgnore;
  if (on_file_failure) on_file_failure(failure);
}

void TZipWriter::StoreFragments(const Source& source, std::unique_ptr<TStream>& stream) {
  auto* vtw = dynamic_cast<TVTWStream*>(stream.get());
  int64_t count = vtw ? vtw->FragmentCount() : 1;
  for (int64_t n = 1; n <= count; ++n) {
    if (n > 1) {
      vtw = dynamic_cast<TVTWStream*>(stream.get());
      if (!vtw) throw EVTXBase("Błąd wewnętrzny ZIPW01 - strumień fragmentów został podmieniony.");
      vtw->SelectFragment(n);
      vtw->Seek(0, SeekOrigin::kBeginning);
    }
    TDirItem item;
    item.name = count > 1 ? FragmentName(source.stored_name, n) : source.stored_name;
    item.dos_time = source.dos_time;
    item.external_attributes = ExternalAttributes(source.mode, false);
    item.internal_attributes = count > 1 ? 1 : 0;
    item.fragment = count > 1 ? n : 0;
    if (names_.count(item.name)) continue;
    if (after_open_source_file) after_open_source_file(source.path, stream, item);
    QueueEntry(item, stream.get());
  }
}

void TZipWriter::QueueEntry(const TDirItem& item, TStream* stream) {
  auto entry = std::make_shared<Entry>();
  zip::CentralHeader& h = entry->header;
  h.name = item.name;
  h.dos_time = item.dos_time;
  h.internal_attributes = item.internal_attributes;
  h.external_attributes = item.external_attributes;
  h.flags = zip::NeedsUtf8Flag(item.name) ? zip::kFlagUtf8 : 0;
  file_entries_.push_back(entry);
  names_.insert(item.name);
  if (stream) {
    stream->Seek(0, SeekOrigin::kBeginning);
    QueueData(entry, *stream, stream->Size());
  }
  Submit({entry, nullptr});
}

// Reads the source in blocks and hands them to the pool. Reading stops at the size the source
// had when it was opened; a source whose size changed meanwhile fails with its own code, so
// that the file can be tried again.
void TZipWriter::QueueData(const std::shared_ptr<Entry>& entry_ptr, TStream& stream,
                           int64_t expected) {
  Entry& entry = *entry_ptr;
  entry.zip64_local = NeedsZip64Local(expected);
  FileProgress(entry.header.name, 0, TProgressPhase::ppStart);
  int64_t total = 0;
  std::shared_ptr<TCompressionBlock> previous;
  bool first = true;
  while (true) {
    auto block = NewBlock();
    block->level = options_.level;
    size_t want = static_cast<size_t>(std::min<int64_t>(kCompressionBlockSize, expected - total));
    block->input.resize(want);
    size_t got = 0;
    while (got < want) {
      size_t n = stream.Read(block->input.data() + got, want - got);
      if (n == 0) break;
      got += n;
    }
    block->input.resize(got);
    total += static_cast<int64_t>(got);
    block->last = got < want || total >= expected;
    if (previous && options_.level > 0) {
      const auto& in = previous->input;
      size_t dict = std::min(in.size(), kDeflateWindow);
      block->dictionary.assign(in.data() + in.size() - dict, dict);
    }
    if (first) entry.multi_block = !block->last;
    first = false;
    if (got == 0 && !entry.multi_block) break;  // an empty source has no data at all
    previous = block;
    Submit({entry_ptr, block});
    FileProgress(entry.header.name, expected > 0 ? 100.0 * total / expected : 100.0,
                 TProgressPhase::ppProcess);
    if (block->last) break;
  }
  if (total != expected || stream.Size() != expected)
    throw EZipError(kZipErrorSizeChanged, "Rozmiar pliku zmienił się podczas archiwizacji.");
  FileProgress(entry.header.name, 100.0, TProgressPhase::ppEnd);
}

void TZipWriter::Submit(Job job) {
  if (job.block) pool_->Submit(job.block);
  jobs_.push_back(std::move(job));
  size_t limit = 4 * pool_->Threads() + 8;
  while (jobs_.size() > limit) WriteFront();
}

std::shared_ptr<TCompressionBlock> TZipWriter::NewBlock() {
  if (spare_blocks_.empty()) return std::make_shared<TCompressionBlock>();
  auto block = std::move(spare_blocks_.back());
  spare_blocks_.pop_back();
  block->Reuse();
  return block;
}

// A written block goes back to the spares unless someone still holds it (the reader of the
// next block takes its dictionary from it; a worker may not have let go yet).
void TZipWriter::Recycle(std::shared_ptr<TCompressionBlock> block) {
  if (block.use_count() == 1 && spare_blocks_.size() < 4 * pool_->Threads() + 8)
    spare_blocks_.push_back(std::move(block));
}

void TZipWriter::WriteFront() {
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  Entry& entry = *job.entry;
  if (job.block) {
    try {
      pool_->Wait(*job.block);
    } catch (const std::exception& e) {
      throw EArchiveBroken(e.what());
    }
    if (!entry.started) WriteEntryStart(entry, job.block.get());
    WriteBlock(entry, *job.block);
    Recycle(std::move(job.block));
  } else {
    if (!entry.started) WriteEntryStart(entry, nullptr);
    WriteEntryEnd(entry);
  }
}

void TZipWriter::WriteEntryStart(Entry& entry, TCompressionBlock* first) {
  zip::CentralHeader& h = entry.header;
  h.local_header_offset = position_;
  h.method = options_.level > 0 ? zip::kMethodDeflated : zip::kMethodStored;
  if (!first || (first->input.empty() && !entry.multi_block)) {
    h.method = zip::kMethodStored;
  } else if (!entry.multi_block) {
    // A single block that deflate cannot shrink is stored as it is.
    if (first->level == 0 || first->output.size() >= first->input.size())
      h.method = zip::kMethodStored;
    h.crc32 = first->crc32;
    h.uncompressed_size = first->input.size();
    h.compressed_size = h.method == zip::kMethodStored ? first->input.size() : first->output.size();
  }
  bool has_data = first && !(first->input.empty() && !entry.multi_block);
  entry.encrypted = has_data && options_.crypto_method != cmNone;
  if (entry.encrypted) h.flags |= zip::kFlagEncrypted;
  h.version_needed = zip::kVersionDefault;
  zip::LocalHeader local{h.version_needed,    h.flags,           h.method,
                         h.dos_time,          h.crc32,           h.compressed_size,
                         h.uncompressed_size, entry.zip64_local, h.name};
  auto bytes = zip::EncodeLocalHeader(local);
  WriteOut(bytes.data(), bytes.size());
  entry.started = true;
  if (entry.encrypted) {
    uint8_t method[4];
    StoreLE<uint32_t>(method, static_cast<uint32_t>(options_.crypto_method));
    WriteOut(method, sizeof method);
    entry.cipher = std::make_unique<TEntryCipher>(options_.crypto_method, options_.password);
    auto check = entry.cipher->EncryptCheckWord(h.dos_time & 0xFFFF);
    WriteOut(check.data(), check.size());
  }
  if (entry.multi_block) {
    h.crc32 = 0;
    h.compressed_size = h.uncompressed_size = 0;
  }
}

void TZipWriter::WriteBlock(Entry& entry, TCompressionBlock& block) {
  zip::CentralHeader& h = entry.header;
  TByteBuffer& data = h.method == zip::kMethodStored ? block.input : block.output;
  // Enciphering in place is safe: a block's input serves as the next block's dictionary only
  // in deflated entries, whose stored bytes are the output.
  if (entry.encrypted) RequireCipher(entry.cipher.get()).Encrypt(data.span());
  if (entry.multi_block) {
    h.crc32 = static_cast<uint32_t>(
        crc32_combine(h.crc32, block.crc32, static_cast<z_off_t>(block.input.size())));
    h.uncompressed_size += block.input.size();
    h.compressed_size += data.size();
  }
  WriteOut(data.data(), data.size());
}

void TZipWriter::WriteEntryEnd(Entry& entry) {
  zip::CentralHeader& h = entry.header;
  if (entry.multi_block) {
    if (!entry.zip64_local &&
        (h.compressed_size >= zip::kMax32 || h.uncompressed_size >= zip::kMax32))
      throw EArchiveBroken("Błąd wewnętrzny ZIPW02 - pozycja przekroczyła 4 GiB bez ZIP64.");
    zip::LocalHeader local{h.version_needed,    h.flags,           h.method,
                           h.dos_time,          h.crc32,           h.compressed_size,
                           h.uncompressed_size, entry.zip64_local, h.name};
    auto bytes = zip::EncodeLocalHeader(local);
    try {
      output_.Seek(static_cast<int64_t>(h.local_header_offset), SeekOrigin::kBeginning);
      output_.WriteAll(bytes.data(), bytes.size());
      output_.Seek(static_cast<int64_t>(position_), SeekOrigin::kBeginning);
    } catch (const std::exception& e) {
      throw EArchiveBroken(e.what());
    }
  }
  entry.cipher.reset();
  entry.ended = true;
  central_.push_back(h);
}

void TZipWriter::WriteOut(const uint8_t* data, size_t count) {
  try {
    output_.WriteAll(data, count);
  } catch (const std::exception& e) {
    throw EArchiveBroken(e.what());
  }
  position_ += count;
}

// Takes back the entries of a file that failed: the directory forgets them, and what was
// written of them is overwritten by what comes next. An output that cannot be cut shorter (the
// worker's stream to the server) keeps those bytes as unused space instead: going back there
// could leave old bytes after the archive's new end.
void TZipWriter::RollBack() {
  if (file_entries_.empty()) return;
  auto is_this_file = [&](const Job& job) {
    return std::find(file_entries_.begin(), file_entries_.end(), job.entry) != file_entries_.end();
  };
  while (!jobs_.empty() && !is_this_file(jobs_.front())) WriteFront();
  for (const Job& job : jobs_) {
    if (!job.block) continue;
    try {
      pool_->Wait(*job.block);
    } catch (...) {  // the file is dropped anyway
    }
  }
  jobs_.clear();
  size_t ended = 0;
  for (const auto& e : file_entries_) {
    ended += e->ended;
    names_.erase(e->header.name);
  }
  central_.resize(central_.size() - ended);
  const Entry& first = *file_entries_.front();
  if (first.started && output_.CanShrink()) {
    position_ = first.header.local_header_offset;
    try {
      output_.Seek(static_cast<int64_t>(position_), SeekOrigin::kBeginning);
    } catch (const std::exception& e) {
      throw EArchiveBroken(e.what());
    }
  }
  file_entries_.clear();
}

void TZipWriter::FileProgress(const std::string& name, double percent, TProgressPhase phase) {
  if (!on_file_progress) return;
  bool cancel = false;
  on_file_progress(name, percent, phase, cancel);
  CheckCancel(cancel);
}

void TZipWriter::OverallProgress(TProgressPhase phase) {
  if (!on_overall_progress) return;
  bool cancel = false;
  double percent = total_bytes_ > 0 ? 100.0 * done_bytes_ / total_bytes_ : 100.0;
  if (phase == TProgressPhase::ppStart) percent = 0;
  on_overall_progress(std::min(percent, 100.0), phase, cancel);
  CheckCancel(cancel);
}

// ---- closing ----

std::string TZipWriter::CommentText(uint64_t directory_offset) const {
  const TVTXComment& c = options_.comment;
  if (!c.enabled) return options_.plain_comment;
  return FormatText(
      "\"starttime=%G\",\"stoptime=%G\",\"workerversion=%S\",\"zipversion=%S\","
      "\"fatalerror=%S\",\"originalpath=%S\",\"computername=%S\",\"filecount=%D\",\"size=%D\"",
      {c.start_time, Now(), c.worker_version, std::string("zlib ") + zlibVersion(), "NOERROR",
       c.original_path, c.computer_name, FileCount(), directory_offset});
}

void TZipWriter::Close() {
  if (closed_) return;
  while (!jobs_.empty()) WriteFront();
  uint64_t directory_offset = position_;
  std::vector<uint8_t> chunk;
  for (const auto& h : central_) {
    zip::AppendCentralHeader(h, chunk);
    if (chunk.size() >= (1 << 20)) {
      WriteOut(chunk.data(), chunk.size());
      chunk.clear();
    }
  }
  WriteOut(chunk.data(), chunk.size());
  zip::EndRecord end{central_.size(), position_ - directory_offset, directory_offset,
                     CommentText(directory_offset)};
  auto tail = zip::EncodeEnd(end, position_);
  WriteOut(tail.data(), tail.size());
  try {
    // Bytes of files that were taken back may lie beyond the end.
    if (output_.Size() > static_cast<int64_t>(position_))
      output_.SetSize(static_cast<int64_t>(position_));
    output_.Flush();
  } catch (const std::exception& e) {
    throw EArchiveBroken(e.what());
  }
  closed_ = true;
}

}  // namespace vtx
