#include "server/retention/archive_merge.h"

#include <cerrno>
#include <unordered_set>

#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/archive/archive_store.h"
#include "common/archive/buffered_file_stream.h"
#include "common/archive/zip_copier.h"
#include "common/archive/zip_reader.h"
#include "platform/file_io.h"
#include "server/retention/read_ahead_stream.h"

namespace vtx {
namespace {

std::string FolderPart(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The merged archive's comment: the newer archive's, whose state it now holds, with the
// consolidation mark in the byte before the closing quote.
std::string MarkedComment(std::string comment) {
  if (comment.size() < 2 || comment.back() != '"')
    throw EVTXInvalidZipFile("Brak końcowej części pliku");
  char& marker = comment[comment.size() - 2];
  marker = static_cast<char>(MarkedByte(static_cast<uint8_t>(marker), amConsolidated));
  return comment;
}

void Notify(const MergeOptions& options, MergePhase phase, const std::string& target) {
  if (options.at_phase) options.at_phase(phase, target);
}

// The temporary goes unless it was put in place.
class TemporaryArchive {
 public:
  explicit TemporaryArchive(std::string path) : path_(std::move(path)) {}
  ~TemporaryArchive() {
    if (!placed_) fs::DeleteFile(path_);
  }
  TemporaryArchive(const TemporaryArchive&) = delete;
  TemporaryArchive& operator=(const TemporaryArchive&) = delete;
  const std::string& Path() const { return path_; }
  void Placed() { placed_ = true; }

 private:
  std::string path_;
  bool placed_ = false;
};

void RaiseFileError(const std::string& text, const std::string& path) {
  const int error = errno;
  RaiseOSError(error, FormatText(text, {path}));
}

// Writes the merged archive into `output`; answers the entries copied from source.
int64_t WriteMerged(ZipReader& source, ZipReader& target, TStream& output,
                    const MergeOptions& options) {
  std::unordered_set<std::string> blind_in_source;
  for (const ZipEntry& e : source.Entries())
    if (e.IsBlind()) blind_in_source.insert(e.name);
  ZipCopier copier(output);
  for (const ZipEntry& e : target.Entries()) {
    if (options.check_cancel) options.check_cancel();
    if (blind_in_source.count(e.name) > 0 && !copier.Has(e.name)) copier.Copy(target, e);
  }
  int64_t moved = 0;
  for (const ZipEntry& e : source.Entries()) {
    if (e.IsBlind()) continue;
    if (options.check_cancel) options.check_cancel();
    copier.Copy(source, e);
    ++moved;
  }
  copier.Close(MarkedComment(source.Comment()));
  return moved;
}

}  // namespace

int64_t MergeArchives(const std::string& source, const std::string& target,
                      const MergeOptions& options) {
  auto source_reader = std::make_unique<ZipReader>(std::make_unique<ReadAheadFileStream>(source));
  auto target_reader = std::make_unique<ZipReader>(std::make_unique<ReadAheadFileStream>(target));
  TemporaryArchive merged(target + kMergeSuffix);
  int64_t moved = 0;
  {
    BufferedFileStream output(merged.Path(), fmCreate);
    moved = WriteMerged(*source_reader, *target_reader, output, options);
    output.FlushToDisk();
  }
  if (auto status = fs::Status(target)) fs::SetMode(merged.Path(), status->mode & 07777);
  source_reader.reset();
  target_reader.reset();
  Notify(options, MergePhase::kBeforeRename, target);
  if (!fs::RenameOver(merged.Path(), target))
    RaiseFileError("Nie można zastąpić pliku %S scalonym archiwum.", target);
  merged.Placed();
  Notify(options, MergePhase::kAfterRename, target);
  if (!fs::FlushFolder(FolderPart(target)))
    RaiseFileError("Nie można utrwalić zawartości katalogu %S.", FolderPart(target));
  Notify(options, MergePhase::kBeforeDelete, target);
  return moved;
}

std::vector<std::string> RemoveMergeLeftovers(const std::string& folder) {
  std::vector<std::string> removed;
  std::vector<fs::FolderEntry> items;
  try {
    items = fs::ListFolder(folder, std::string("*") + kMergeSuffix);
  } catch (const EOSError&) {
    return removed;
  }
  for (const auto& item : items) {
    if (!item.status.is_regular) continue;
    std::string path = JoinPath({folder, item.name});
    if (fs::DeleteFile(path)) removed.push_back(path);
  }
  return removed;
}

}  // namespace vtx
