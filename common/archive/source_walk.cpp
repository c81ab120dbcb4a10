#include "common/archive/source_walk.h"

#include "base/date_time.h"
#include "base/errors.h"
#include "common/archive/archive_errors.h"
#include "platform/file_io.h"

namespace vtx {
namespace {

constexpr uint32_t kDosTimeMin = 0x00210000;  // 1980-01-01 00:00:00
constexpr uint32_t kDosTimeMax = 0xFF9FBF7D;  // 2107-12-31 23:59:58

uint32_t DosTimeOf(int64_t mtime_ns) {
  int64_t seconds = mtime_ns / 1'000'000'000;
  int32_t dos = UnixToDosTime(seconds);
  if (dos != -1) return static_cast<uint32_t>(dos);
  return seconds < 315'532'800 ? kDosTimeMin : kDosTimeMax;
}

ArchiveSource SourceOf(const std::string& path, const fs::FileStatus& st) {
  ArchiveSource s;
  s.path = path;
  s.is_folder = st.is_folder;
  s.size = st.is_folder ? 0 : st.size;
  s.dos_time = DosTimeOf(st.mtime_ns);
  s.mode = static_cast<uint32_t>(st.mode);
  return s;
}

std::string ChildPath(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (path != "/") path += '/';
  path += name;
  return path;
}

bool HasWildcard(const std::string& text) {
  return text.find_first_of("*?") != std::string::npos;
}

}  // namespace

std::vector<ArchiveSource> SourceWalk::Collect(const std::vector<std::string>& masks) {
  Found out;
  for (const std::string& mask : masks) WalkMask(mask, out);
  return std::move(out.sources);
}

void SourceWalk::WalkMask(const std::string& mask, Found& out) {
  size_t slash = mask.find_last_of('/');
  std::string last = slash == std::string::npos ? mask : mask.substr(slash + 1);
  if (HasWildcard(last)) {
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : mask.substr(0, slash);
    // The folder a mask names is walked wherever it lies, also behind a link.
    auto root = fs::Status(folder, true);
    if (root && root->is_folder) WalkFolder(folder, last, root->device, out);
    return;
  }
  auto status = fs::Status(mask);
  if (!status || status->is_symlink) return;
  if (!status->is_folder && !status->is_regular) return;
  std::string path = mask.size() > 1 && mask.back() == '/' ? mask.substr(0, mask.size() - 1) : mask;
  if (Confirm(path, status->is_folder, out)) out.sources.push_back(SourceOf(path, *status));
  if (status->is_folder) WalkFolder(path, "*", status->device, out);
}

void SourceWalk::WalkFolder(const std::string& folder, const std::string& mask, uint64_t device,
                            Found& out) {
  std::vector<fs::FolderEntry> items;
  try {
    items = fs::ListFolder(folder);
  } catch (const EOSError& e) {
    FileFailure failure{folder, kZipErrorFolder, e.Error(), e.what()};
    if (on_folder_failure) on_folder_failure(failure);
    return;
  }
  for (const auto& item : items) {
    const auto& st = item.status;
    // Only what can be read as a file's bytes: opening a FIFO would wait for a writer, a
    // device could be endless, and reading some has effects of its own.
    if (st.is_symlink || (!st.is_folder && !st.is_regular)) continue;
    const std::string path = ChildPath(folder, item.name);
    if (fs::MatchesMask(item.name, mask) && Confirm(path, st.is_folder, out))
      out.sources.push_back(SourceOf(path, st));
    // A mount point is kept as a folder, but what is mounted there is another file system.
    if (st.is_folder && st.device == device) WalkFolder(path, mask, device, out);
  }
}

bool SourceWalk::Confirm(const std::string& path, bool is_folder, Found& out) {
  return out.paths.insert(path).second && (!on_confirm_file || on_confirm_file(path, is_folder));
}

}  // namespace vtx
