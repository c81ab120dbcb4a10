#include "platform/directory_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/errors.h"

namespace vtx::fs {
namespace {

// Covers the fields ToStatus reads, except the device numbers, which statx fills in regardless. A
// field added there needs its bit here.
constexpr unsigned kStatusMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;

int64_t Nanoseconds(const statx_timestamp& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

FileStatus ToStatus(const struct statx& st) {
  FileStatus s;
  s.is_folder = S_ISDIR(st.stx_mode);
  s.is_regular = S_ISREG(st.stx_mode);
  s.is_symlink = S_ISLNK(st.stx_mode);
  s.size = static_cast<int64_t>(st.stx_size);
  s.mtime_ns = Nanoseconds(st.stx_mtime);
  s.ctime_ns = Nanoseconds(st.stx_ctime);
  s.mode = st.stx_mode;
  s.device = makedev(st.stx_dev_major, st.stx_dev_minor);
  s.inode = st.stx_ino;
  return s;
}

// What the listing itself tells of an entry whose state cannot be had.
FileStatus StatusOfType(unsigned char type, ino_t inode) {
  // An entry listed as DT_UNKNOWN gets none of the three kinds, and size and times keep their
  // defaults.
  FileStatus s;
  s.is_folder = type == DT_DIR;
  s.is_regular = type == DT_REG;
  s.is_symlink = type == DT_LNK;
  s.inode = inode;
  return s;
}

[[noreturn]] void RaiseUnreadable(int error, const std::string& path) {
  RaiseOSError(error, "Nie można odczytać folderu \"" + path + "\".");
}

// Adds the entry with its state; false when it was removed meanwhile.
bool AddEntry(int folder, const char* name, unsigned char type, ino_t inode,
              std::vector<FolderEntry>& entries) {
  struct statx st {};
  if (statx(folder, name, AT_SYMLINK_NOFOLLOW, kStatusMask, &st) == 0) {
    entries.push_back({name, ToStatus(st)});
    return true;
  }
  if (errno == ENOENT) return false;
  entries.push_back({name, StatusOfType(type, inode)});
  return true;
}

}  // namespace

OpenFolder OpenFolder::Open(const std::string& path, bool follow) {
  UniqueFd fd = OpenPath(path, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW));
  if (!fd.Valid()) RaiseUnreadable(errno, path);
  return OpenFolder(std::move(fd));
}

OpenFolder OpenFolder::OpenChild(const std::string& name, const std::string& path) const {
  if (!fd_.Valid()) RaiseUnreadable(EBADF, path);
  // The name is resolved from the held descriptor, so the walk stays in this folder even if it was
  // renamed since.
  const int fd = openat(fd_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) RaiseUnreadable(errno, path);
  return OpenFolder(UniqueFd(fd));
}

// getdents64(2) straight into a buffer: no stream object per folder, and a second listing of
// the same folder starts again from its first entry.
std::vector<FolderEntry> OpenFolder::List(const std::string& path) const {
  if (!fd_.Valid()) RaiseUnreadable(EBADF, path);
  if (listed_ && lseek(fd_.Get(), 0, SEEK_SET) < 0) RaiseUnreadable(errno, path);
  listed_ = true;
  alignas(dirent64) std::array<char, 32768> buffer;
  std::vector<FolderEntry> entries;
  for (;;) {
    const ssize_t n = getdents64(fd_.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseUnreadable(errno, path);
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer.data() + at);
      at += e->d_reclen;
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      AddEntry(fd_.Get(), name, e->d_type, static_cast<ino_t>(e->d_ino), entries);
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace vtx::fs
