#include "common/archive/source_walk.h"

#include "base/date_time.h"
#include "base/errors.h"
#include "common/archive/archive_errors.h"
#include "platform/directory_walk.h"
#include "platform/file_io.h"

namespace vtx {
namespace {

// Below this depth every folder of the walk keeps its descriptor while its subfolders are
// walked; deeper folders give theirs up and their subfolders are opened by path, so that no
// tree runs the process out of descriptors.
constexpr int kHeldFolderDepth = 128;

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
  out.overlapping = masks.size() > 1;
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
    if (root && root->is_folder) WalkNamedFolder(folder, last, root->device, true, out);
    return;
  }
  auto status = fs::Status(mask);
  if (!status || status->is_symlink) return;
  if (!status->is_folder && !status->is_regular) return;
  std::string path = mask.size() > 1 && mask.back() == '/' ? mask.substr(0, mask.size() - 1) : mask;
  if (Confirm(path, status->is_folder, out)) out.sources.push_back(SourceOf(path, *status));
  if (status->is_folder) WalkNamedFolder(path, "*", status->device, false, out);
}

void SourceWalk::WalkNamedFolder(const std::string& path, const std::string& mask, uint64_t device,
                                 bool follow, Found& out) {
  try {
    fs::OpenFolder folder = fs::OpenFolder::Open(path, follow);
    WalkFolder(folder, path, mask, device, 0, out);
  } catch (const EOSError& e) {
    ReportFolderFailure(path, e);
  }
}

void SourceWalk::WalkFolder(fs::OpenFolder& folder, const std::string& path,
                            const std::string& mask, uint64_t device, int depth, Found& out) {
  std::vector<fs::FolderEntry> items;
  try {
    items = folder.List(path);
  } catch (const EOSError& e) {
    ReportFolderFailure(path, e);
    return;
  }
  if (depth >= kHeldFolderDepth) folder.Release();
  for (const auto& item : items) {
    const auto& st = item.status;
    // Only what can be read as a file's bytes: opening a FIFO would wait for a writer, a
    // device could be endless, and reading some has effects of its own.
    if (st.is_symlink || (!st.is_folder && !st.is_regular)) continue;
    const std::string child = ChildPath(path, item.name);
    if (fs::MatchesMask(item.name, mask) && Confirm(child, st.is_folder, out))
      out.sources.push_back(SourceOf(child, st));
    // A mount point is kept as a folder, but what is mounted there is another file system.
    if (!st.is_folder || st.device != device) continue;
    try {
      fs::OpenFolder sub =
          folder.Held() ? folder.OpenChild(item.name, child) : fs::OpenFolder::Open(child, false);
      WalkFolder(sub, child, mask, device, depth + 1, out);
    } catch (const EOSError& e) {
      ReportFolderFailure(child, e);
    }
  }
}

void SourceWalk::ReportFolderFailure(const std::string& path, const EOSError& error) {
  FileFailure failure{path, kZipErrorFolder, error.Error(), error.what()};
  if (on_folder_failure) on_folder_failure(failure);
}

bool SourceWalk::Confirm(const std::string& path, bool is_folder, Found& out) {
  if (out.overlapping && !out.paths.insert(path).second) return false;
  return !on_confirm_file || on_confirm_file(path, is_folder);
}

}  // namespace vtx
