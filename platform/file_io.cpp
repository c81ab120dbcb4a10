#include "platform/file_io.h"

#include <cstdio>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/date_time.h"
#include "base/errors.h"

namespace vtx::fs {
namespace {

// The longest path the system takes whole (PATH_MAX counts the terminating zero).
constexpr size_t kDirectLimit = PATH_MAX - 1;

// A path as a folder descriptor and a remainder short enough for the *at calls. Short paths
// keep the current folder as anchor, so the system sees them exactly as given.
struct Anchored {
  // Stays invalid for a short path, and Dir() then answers AT_FDCWD. It owns the descriptor, so
  // the Anchored must outlive the call that uses Dir().
  UniqueFd folder;
  std::string leaf;
  int Dir() const { return folder.Valid() ? folder.Get() : AT_FDCWD; }
};

// Keeps the first character even when it is a slash, so "///" becomes "/" and not an empty path.
std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Opens the leading folders of a long path in pieces below the limit, each piece resolved
// from the previous one as open(2) would resolve the whole path (symbolic links followed).
// Sets errno and answers false on failure.
bool Anchor(const std::string& path, Anchored& out) {
  if (path.size() <= kDirectLimit) {
    out.leaf = path;
    return true;
  }
  std::string_view rest = WithoutTrailingSlashes(path);
  while (rest.size() > kDirectLimit) {
    // The head must itself fit the limit: a slash at 4000 gives a head of 4000 characters and a
    // rest that starts at 4001. When no slash is in reach, a single name is longer than the limit
    // and no split can help.
    const size_t cut = rest.rfind('/', kDirectLimit - 1);
    if (cut == std::string_view::npos) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string head(rest.substr(0, cut == 0 ? 1 : cut));
    // O_PATH needs no read permission on the folder, which matches how the system passes through
    // the leading folders of a path.
    const int fd = openat(out.Dir(), head.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // The assignment closes the previous folder only after openat has resolved the new piece from
    // it, so a walk of any depth holds two descriptors at the most.
    out.folder = UniqueFd(fd);
    // Further slashes after the cut must go as well: a rest such as "/b" would be absolute, and
    // openat would then ignore the folder descriptor.
    rest.remove_prefix(cut + 1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  out.leaf = rest.empty() ? "." : std::string(rest);
  return true;
}

// For times before 1970 the seconds are negative while tv_nsec still counts forward: {-1,
// 500'000'000} gives -500'000'000, half a second before the epoch.
int64_t Nanoseconds(const timespec& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The three kind flags all stay false for devices, pipes and sockets. The mode keeps its file type
// bits, which SetMode masks off again.
FileStatus ToStatus(const struct stat& st) {
  FileStatus s;
  s.is_folder = S_ISDIR(st.st_mode);
  s.is_regular = S_ISREG(st.st_mode);
  s.is_symlink = S_ISLNK(st.st_mode);
  s.size = st.st_size;
  s.mtime_ns = Nanoseconds(st.st_mtim);
  s.ctime_ns = Nanoseconds(st.st_ctim);
  s.mode = st.st_mode;
  s.owner = st.st_uid;
  s.group = st.st_gid;
  s.device = st.st_dev;
  s.inode = st.st_ino;
  return s;
}

// write may take only part of the data, so the loop moves on by what was taken. A result of zero
// counts as failure, since repeating it could go on forever.
bool WriteAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t n = write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

MoveOutcome CopyContents(int from, int to, int64_t total, const MoveHooks& hooks) {
  std::vector<char> buffer(1 << 20);
  int64_t done = 0;
  for (;;) {
    if (hooks.stop.stop_requested()) return MoveOutcome::kStopped;
    const ssize_t n = read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MoveOutcome::kFailed;
    if (n == 0) return MoveOutcome::kMoved;
    if (!WriteAll(to, buffer.data(), static_cast<size_t>(n))) return MoveOutcome::kFailed;
    done += n;
    if (hooks.copied) hooks.copied(done, total);
  }
}

bool RenameNoReplace(const Anchored& from, const Anchored& to) {
  if (renameat2(from.Dir(), from.leaf.c_str(), to.Dir(), to.leaf.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // EINVAL means that the file system does not know the flag, ENOSYS that the kernel lacks the
  // call. Other errors, EEXIST among them, are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot refuse to replace by itself.
  struct stat st {};
  // The link itself is looked at, so even a link that points nowhere counts as an existing target.
  if (fstatat(to.Dir(), to.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return renameat(from.Dir(), from.leaf.c_str(), to.Dir(), to.leaf.c_str()) == 0;
}

MoveOutcome CopyThenDelete(const std::string& from_path, const Anchored& from,
                           const std::string& to_path, const Anchored& to, const MoveHooks& hooks) {
  struct stat st {};
  if (fstatat(to.Dir(), to.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return MoveOutcome::kFailed;
  }
  UniqueFd source(openat(from.Dir(), from.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.Valid() || fstat(source.Get(), &st) != 0) return MoveOutcome::kFailed;
  if (!S_ISREG(st.st_mode)) {
    errno = EXDEV;
    return MoveOutcome::kFailed;
  }
  Anchored copying;
  if (!Anchor(MoveTemporaryName(to_path), copying)) return MoveOutcome::kFailed;
  unlinkat(copying.Dir(), copying.leaf.c_str(), 0);  // left by a copy cut short; its source stayed
  MoveOutcome copied;
  {
    UniqueFd target(openat(copying.Dir(), copying.leaf.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
    if (!target.Valid()) return MoveOutcome::kFailed;
    const timespec times[2] = {st.st_atim, st.st_mtim};
    copied = CopyContents(source.Get(), target.Get(), st.st_size, hooks);
    if (copied == MoveOutcome::kMoved &&
        (futimens(target.Get(), times) != 0 || fsync(target.Get()) != 0))
      copied = MoveOutcome::kFailed;
  }
  if (copied == MoveOutcome::kMoved && RenameNoReplace(copying, to)) {
    if (FlushFolderOf(to_path) && unlinkat(from.Dir(), from.leaf.c_str(), 0) == 0) {
      FlushFolderOf(from_path);
      return MoveOutcome::kMoved;
    }
    // Both names would hold the file: the copy goes again and the source stays the one.
    const int error = errno;
    unlinkat(to.Dir(), to.leaf.c_str(), 0);
    errno = error;
    return MoveOutcome::kFailed;
  }
  const int error = errno;
  unlinkat(copying.Dir(), copying.leaf.c_str(), 0);
  errno = error;
  return copied;
}

// Drops the last name and the slashes before it: "a/b//c" gives "a/b", "/a" gives "/" and "a"
// gives an empty string. "/" is its own parent, so a caller's upward walk must stop there by
// another test.
std::string ParentOf(std::string_view path) {
  const size_t slash = path.find_last_not_of('/', path.rfind('/'));
  if (path.rfind('/') == std::string_view::npos) return {};
  if (slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash + 1));
}

unsigned char FoldAscii(unsigned char c) {
  return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
}

// The length of the character at i: a well-formed UTF-8 sequence counts as one character,
// any other byte as one of its own.
size_t CharLength(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  // The leading bits of the first byte give the length: 0xC5, which starts "ż", has 110 on top and
  // so announces two bytes. A continuation byte met on its own counts as one character.
  const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

bool SameChar(std::string_view a, size_t i, size_t a_len, std::string_view b, size_t j,
              size_t b_len) {
  // Longer characters are compared byte by byte, so only ASCII letters match across case.
  if (a_len != b_len) return false;
  if (a_len == 1) {
    return FoldAscii(static_cast<unsigned char>(a[i])) ==
           FoldAscii(static_cast<unsigned char>(b[j]));
  }
  return a.compare(i, a_len, b, j, b_len) == 0;
}

// "*" any run of characters, "?" one character, ASCII letters without regard to case. The
// scan remembers the last star only, so no mask makes it slower than name x mask steps.
bool MatchMask(std::string_view name, std::string_view mask) {
  // For "abb" and "*b" the star first takes nothing, then "a". The first "b" matches but leaves
  // the mask used up with a "b" to go, so the star takes that one too and the last "b" ends the
  // match.
  size_t n = 0, m = 0;
  size_t star = std::string_view::npos, star_n = 0;  // where to resume after a mismatch
  while (n < name.size()) {
    // Tested before the plain comparison, so a star in the mask stays a wildcard even where the
    // name has a "*" at that place.
    if (m < mask.size() && mask[m] == '*') {
      star = ++m;
      star_n = n;
      continue;
    }
    const size_t name_len = CharLength(name, n);
    if (m < mask.size()) {
      const size_t mask_len = CharLength(mask, m);
      if (mask[m] == '?' || SameChar(name, n, name_len, mask, m, mask_len)) {
        n += name_len;
        m += mask_len;
        continue;
      }
    }
    if (star == std::string_view::npos) return false;
    // The star takes one whole character more, never part of one, so that "?" and the comparisons
    // start at a character again.
    star_n += CharLength(name, star_n);
    n = star_n;
    m = star;
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

}  // namespace

// The held descriptor is closed first, so the new one must not be the same number.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

UniqueFd OpenPath(const std::string& path, int flags, mode_t mode) {
  Anchored a;
  if (!Anchor(path, a)) return UniqueFd();
  return UniqueFd(openat(a.Dir(), a.leaf.c_str(), flags | O_CLOEXEC, mode));
}

// The name does not pass through Anchor; an absolute one would make the system ignore folder_fd.
std::optional<FileStatus> StatusAt(int folder_fd, const std::string& name) {
  struct stat st {};
  if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return ToStatus(st);
}

std::optional<FileStatus> Status(const std::string& path, bool follow) {
  Anchored a;
  struct stat st {};
  if (!Anchor(path, a) ||
      fstatat(a.Dir(), a.leaf.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return ToStatus(st);
}

// A link as the last name fails to open, whereas FlushFolder follows it. A descriptor open for
// reading is enough for fsync.
bool FlushFile(const std::string& path) {
  const UniqueFd file = OpenPath(path, O_RDONLY | O_NOFOLLOW);
  return file.Valid() && fsync(file.Get()) == 0;
}

bool FlushFolder(const std::string& path) {
  const UniqueFd folder = OpenPath(path, O_RDONLY | O_DIRECTORY);
  return folder.Valid() && fsync(folder.Get()) == 0;
}

bool FlushFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return FlushFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

// Reads until the end without asking for the size, so files that report a size of zero, as many in
// /proc do, come back whole. An empty file gives an empty string, not an empty optional.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  const UniqueFd file = OpenPath(path, O_RDONLY);
  if (!file.Valid()) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(file.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

bool ReplaceFileContents(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".new";
  bool written = false;
  {
    const UniqueFd file = OpenPath(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (!file.Valid()) return false;
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(file.Get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    written = done == bytes.size() && fsync(file.Get()) == 0;
  }
  Anchored from, to;
  if (written && Anchor(temporary, from) && Anchor(path, to) &&
      renameat(from.Dir(), from.leaf.c_str(), to.Dir(), to.leaf.c_str()) == 0) {
    return FlushFolderOf(path);
  }
  const int error = errno;
  DeleteFile(temporary);
  errno = error;
  return false;
}

std::string MakeTemporaryFolder(const std::string& parent, const std::string& prefix) {
  std::string pattern = parent + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the chosen characters over the X's in place, so the pattern afterwards is the
  // folder's name.
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

bool RemoveTree(const std::string& path) {
  // The status is that of a link itself, so a link to a folder is deleted like a file and its
  // target stays. A path that is already gone counts as success.
  std::optional<FileStatus> status = Status(path);
  if (!status) return errno == ENOENT;
  if (!status->is_folder) return DeleteFile(path);
  bool removed = true;
  try {
    // ListFolder has closed the folder before the first entry is removed, so deep trees do not
    // pile up open descriptors. The recursive call stands before "&& removed" so that one failure
    // does not stop the rest.
    for (const FolderEntry& entry : ListFolder(path))
      removed = RemoveTree(path + "/" + entry.name) && removed;
  } catch (const std::exception&) {
    removed = false;
  }
  return RemoveFolder(path) && removed;
}

bool DeleteFile(const std::string& path) {
  Anchored a;
  return Anchor(path, a) && unlinkat(a.Dir(), a.leaf.c_str(), 0) == 0;
}

std::string MoveTemporaryName(const std::string& to) {
  const size_t slash = to.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  return to.substr(0, name) + "." + to.substr(name) + ".przenoszenie";
}

MoveOutcome MoveFile(const std::string& from, const std::string& to, const MoveHooks& hooks) {
  Anchored source, target;
  if (!Anchor(from, source) || !Anchor(to, target)) return MoveOutcome::kFailed;
  if (!hooks.always_copy) {
    if (RenameNoReplace(source, target)) return MoveOutcome::kMoved;
    if (errno != EXDEV) return MoveOutcome::kFailed;
  }
  return CopyThenDelete(from, source, to, target, hooks);
}

bool MoveFile(const std::string& from, const std::string& to) {
  return MoveFile(from, to, MoveHooks{}) == MoveOutcome::kMoved;
}

bool RenameOver(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFolder(const std::string& path) {
  Anchored a;
  return Anchor(path, a) && unlinkat(a.Dir(), a.leaf.c_str(), AT_REMOVEDIR) == 0;
}

bool CreateFolder(const std::string& path) {
  Anchored a;
  return Anchor(path, a) && mkdirat(a.Dir(), a.leaf.c_str(), 0777) == 0;
}

bool ForceFolders(const std::string& path) {
  if (path.empty()) throw EInOutError(3, "Unable to create directory");
  const std::string folder(WithoutTrailingSlashes(path));
  // The missing folders, deepest first; they are created from the top down.
  std::vector<std::string> missing;
  // With only "a" present, "a/b/c" collects "a/b/c" and "a/b", and the loop below creates them in
  // reverse. The walk ends at a folder that exists or, for a relative path, at the empty parent.
  for (std::string f = folder; !f.empty() && !FolderExists(f); f = ParentOf(f)) {
    missing.push_back(f);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // A folder that someone else created in the meantime is fine, but a file in the way is not.
    if (!CreateFolder(*it) && !FolderExists(*it)) return false;
  }
  return true;
}

bool SetModificationTime(const std::string& path, int64_t mtime_ns) {
  Anchored a;
  if (!Anchor(path, a)) return false;
  // The access time stays as it is. Division rounds towards zero while tv_nsec may not be
  // negative, so times before 1970 borrow a second: -1 becomes {-1, 999'999'999}.
  const timespec times[2] = {
      {0, UTIME_OMIT},
      {static_cast<time_t>(mtime_ns / 1'000'000'000 - (mtime_ns % 1'000'000'000 < 0)),
       static_cast<long>((mtime_ns % 1'000'000'000 + 1'000'000'000) % 1'000'000'000)}};
  return utimensat(a.Dir(), a.leaf.c_str(), times, 0) == 0;
}

bool SetMode(const std::string& path, mode_t mode) {
  Anchored a;
  return Anchor(path, a) && fchmodat(a.Dir(), a.leaf.c_str(), mode & 07777, 0) == 0;
}

int32_t FileAge(const std::string& path) {
  const auto st = Status(path, true);
  if (!st || st->is_folder) return -1;
  // Rounds down for times before 1970 as well: -1 nanosecond belongs to second -1, not 0.
  const int64_t seconds = st->mtime_ns / 1'000'000'000 - (st->mtime_ns % 1'000'000'000 < 0);
  return UnixToDosTime(seconds);
}

bool FileExists(const std::string& path) {
  const auto st = Status(path, true);
  // Whatever is not a folder counts, devices and pipes included. Links are followed, so one that
  // points nowhere does not exist.
  return st && !st->is_folder;
}

bool FolderExists(const std::string& path) {
  const auto st = Status(path, true);
  return st && st->is_folder;
}

int64_t FileSize(const std::string& path) {
  const auto st = Status(path, true);
  if (!st) return -1;
  return st->is_folder ? 0 : st->size;
}

std::vector<FolderEntry> ListFolder(const std::string& folder, const std::string& mask) {
  UniqueFd fd = OpenPath(folder, O_RDONLY | O_DIRECTORY);
  if (!fd.Valid()) RaiseOSError(errno, "Nie można odczytać folderu \"" + folder + "\".");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd.Get()), closedir);
  if (!dir) RaiseOSError(errno, "Nie można odczytać folderu \"" + folder + "\".");
  // From here closedir closes the descriptor, so fd must let go of it. When fdopendir fails it
  // takes nothing over, which is why this comes after the check.
  fd.Release();
  // "*.*" lists every name, dotted or not, as folder searches always have.
  const bool everything = mask == "*" || mask == "*.*";
  std::vector<FolderEntry> entries;
  for (;;) {
    // readdir answers null both at the end and on failure, and only errno tells them apart. It is
    // cleared in each round because fstatat may have set it, and the check after the loop relies
    // on this.
    errno = 0;
    const dirent* e = readdir(dir.get());
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!everything && !MatchMask(name, mask)) continue;
    struct stat st {};
    if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entries.push_back({std::string(name), ToStatus(st)});
    } else if (errno != ENOENT) {  // an entry removed meanwhile is left out
      // The entry is still listed when its status cannot be read. Its kind comes from the folder
      // itself, and size and times stay zero; where the file system reports no kind, all three
      // flags stay false.
      FolderEntry entry{std::string(name), {}};
      entry.status.is_folder = e->d_type == DT_DIR;
      entry.status.is_regular = e->d_type == DT_REG;
      entry.status.is_symlink = e->d_type == DT_LNK;
      entry.status.inode = e->d_ino;
      entries.push_back(std::move(entry));
    }
  }
  if (errno != 0) RaiseOSError(errno, "Nie można odczytać folderu \"" + folder + "\".");
  // Plain byte order: "ABC.TXT" comes before "aXbY.txt", and names that start with a letter beyond
  // ASCII come last.
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

// Here "*.*" does require a dot; the exception for it belongs to ListFolder alone.
bool MatchesMask(const std::string& name, const std::string& mask) {
  return MatchMask(name, mask);
}

}  // namespace vtx::fs
