// The walk over the disk that finds what goes into an archive: masks, folders and what each
// caller confirms, before anything is opened.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/archive/archive_source.h"

namespace vtx {
namespace fs {
class OpenFolder;
}

class EOSError;

class SourceWalk {
 public:
  // Events; both are optional.
  std::function<bool(const std::string& path, bool is_folder)> on_confirm_file;
  // A folder that cannot be listed; its action is not asked about, the walk goes on.
  std::function<void(FileFailure& failure)> on_folder_failure;

  // Walks the masks ("/home/jan/*", "/home/jan/*.doc", "/home/jan" for a folder and all in it,
  // or one file), recursing into folders, and gives every confirmed file and folder. Only
  // regular files and folders are taken: FIFOs, sockets and devices are never opened, symbolic
  // links never followed, and the walk stays on the file system of each mask's folder (other
  // mounts, /proc and /sys among them, only when a mask names them).
  std::vector<ArchiveSource> Collect(const std::vector<std::string>& masks);

 private:
  struct Found {
    std::vector<ArchiveSource> sources;
    // Each path once, also under overlapping masks; one mask alone never meets a path twice
    // (links are not followed), so it keeps no set.
    bool overlapping = false;
    std::unordered_set<std::string> paths;
  };
  void WalkMask(const std::string& mask, Found& out);
  void WalkNamedFolder(const std::string& path, const std::string& mask, uint64_t device,
                       bool follow, Found& out);
  void WalkFolder(fs::OpenFolder& folder, const std::string& path, const std::string& mask,
                  uint64_t device, int depth, Found& out);
  bool Confirm(const std::string& path, bool is_folder, Found& out);
  void ReportFolderFailure(const std::string& path, const EOSError& error);
};

}  // namespace vtx
