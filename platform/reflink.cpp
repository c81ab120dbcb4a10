/*
 * Asks the kernel in batches where a file's data lies, and clones files through a descriptor that
 * has no name in the folder. One loop builds the map: it gives up at the first extent without a
 * firm place and merges neighbours as they arrive. Both functions report a refusal through their
 * result, an empty optional or an invalid descriptor.
 */
#include "platform/reflink.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vtx::platform {
namespace {

constexpr uint32_t kUnplacedFlags = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC |
                                    FIEMAP_EXTENT_ENCODED | FIEMAP_EXTENT_DATA_INLINE |
                                    FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_NOT_ALIGNED;

// A fiemap request with room for `count` extents; the kernel's struct ends in a flexible array.
struct FiemapBuffer {
  explicit FiemapBuffer(size_t count)
      : bytes(sizeof(fiemap) + count * sizeof(fiemap_extent)),
        memory(static_cast<fiemap*>(std::calloc(1, bytes)), std::free) {}
  size_t bytes;
  std::unique_ptr<fiemap, void (*)(void*)> memory;
};

// Compares with the last entry alone, so extents must come in file order. {0, 8192, 4096} followed
// by {4096, 12288, 4096} becomes {0, 8192, 8192}; a hole in the file keeps its neighbours apart.
void Append(std::vector<FileExtent>& map, const FileExtent& extent) {
  if (!map.empty()) {
    FileExtent& last = map.back();
    if (last.logical + last.length == extent.logical &&
        last.physical + last.length == extent.physical) {
      last.length += extent.length;
      return;
    }
  }
  map.push_back(extent);
}

}  // namespace

std::optional<std::vector<FileExtent>> ReadExtentMap(int fd, size_t max_extents) {
  constexpr size_t kBatch = 512;
  FiemapBuffer request(kBatch);
  std::vector<FileExtent> map;
  uint64_t start = 0;
  size_t seen = 0;
  for (;;) {
    fiemap* f = request.memory.get();
    // The kernel writes its reply into this same buffer, so the previous round is cleared before
    // the next request.
    std::memset(f, 0, request.bytes);
    f->fm_start = start;
    f->fm_length = FIEMAP_MAX_OFFSET - start;
    f->fm_flags = FIEMAP_FLAG_SYNC;
    f->fm_extent_count = kBatch;
    if (ioctl(fd, FS_IOC_FIEMAP, f) != 0) return std::nullopt;
    // An empty file or a hole up to the end: the map so far, perhaps empty, is a valid answer.
    if (f->fm_mapped_extents == 0) return map;
    for (uint32_t i = 0; i < f->fm_mapped_extents; ++i) {
      const fiemap_extent& e = f->fm_extents[i];
      if (e.fe_flags & kUnplacedFlags) return std::nullopt;
      // Counts the kernel's extents before merging, so the limit can be hit although the joined
      // map would be shorter.
      if (++seen > max_extents) return std::nullopt;
      Append(map, {static_cast<int64_t>(e.fe_logical), static_cast<int64_t>(e.fe_physical),
                   static_cast<int64_t>(e.fe_length)});
      if (e.fe_flags & FIEMAP_EXTENT_LAST) return map;
      start = e.fe_logical + e.fe_length;
    }
  }
}

fs::UniqueFd CloneToUnnamedFile(int source_fd, const std::string& folder, int* error) {
  fs::UniqueFd dir = fs::OpenPath(folder, O_PATH | O_DIRECTORY);
  if (!dir.Valid()) {
    *error = errno;
    return {};
  }
  fs::UniqueFd clone(openat(dir.Get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!clone.Valid()) {
    *error = errno;
    return {};
  }
  // The clone is the target of this call and must be open for writing, hence O_RDWR above.
  if (ioctl(clone.Get(), FICLONE, source_fd) != 0) {
    *error = errno;
    return {};
  }
  return clone;
}

}  // namespace vtx::platform
