// Where a file's bytes lie on its volume, and copy-on-write clones of a file (btrfs, XFS).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace vtx::platform {

struct FileExtent {
  int64_t logical = 0;   // offset in the file
  int64_t physical = 0;  // offset on the volume
  int64_t length = 0;
  bool operator==(const FileExtent&) const = default;
};

// The file's extents (FIEMAP, after its dirty pages were written back), neighbours that lie
// one after the other in the file and on the volume joined into one. Nothing when the file
// system gives no map, when it has more than max_extents extents, or when the place of an
// extent is not known (inline data, delayed or encoded extents).
std::optional<std::vector<FileExtent>> ReadExtentMap(int fd, size_t max_extents);

// A copy-on-write clone of the whole open file (FICLONE) in an unnamed file of the given folder,
// which the file system drops when the descriptor closes. An invalid descriptor and errno in
// *error when the file system cannot clone it (ext4, tmpfs: EOPNOTSUPP) or the folder takes
// no file.
fs::UniqueFd CloneToUnnamedFile(int source_fd, const std::string& folder, int* error);

}  // namespace vtx::platform
