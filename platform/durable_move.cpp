#include "platform/durable_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/file_io.h"

namespace vtx::fs {
namespace {

constexpr size_t kBlock = 1 << 20;
constexpr char kTemporarySuffix[] = ".przenoszenie";

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// renameat2 without replacing; where the file system cannot refuse by itself, a look first.
bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return rename(from.c_str(), to.c_str()) == 0;
}

// Keeps errno as the failure left it.
void RemoveQuietly(const std::string& path) {
  const int error = errno;
  unlink(path.c_str());
  errno = error;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

MoveOutcome CopyBlocks(int from, int to, int64_t total, const DurableMoveHooks& hooks) {
  std::vector<char> buffer(kBlock);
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

// The copy under the hidden name, whole and flushed, with the source's mode and times.
MoveOutcome CopyToTemporary(const std::string& from, const std::string& temporary,
                            const DurableMoveHooks& hooks) {
  UniqueFd source(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!source.Valid() || fstat(source.Get(), &st) != 0) return MoveOutcome::kFailed;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return MoveOutcome::kFailed;
  }
  unlink(temporary.c_str());  // left by a copy that was cut short; its source is still there
  UniqueFd target(
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!target.Valid()) return MoveOutcome::kFailed;
  MoveOutcome copied = CopyBlocks(source.Get(), target.Get(), st.st_size, hooks);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (copied == MoveOutcome::kMoved &&
      (futimens(target.Get(), times) != 0 || fsync(target.Get()) != 0))
    copied = MoveOutcome::kFailed;
  if (copied != MoveOutcome::kMoved) RemoveQuietly(temporary);
  return copied;
}

MoveOutcome CopyThenDelete(const std::string& from, const std::string& to,
                           const DurableMoveHooks& hooks) {
  struct stat st {};
  if (lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return MoveOutcome::kFailed;
  }
  const std::string temporary = MoveTemporaryName(to);
  const MoveOutcome copied = CopyToTemporary(from, temporary, hooks);
  if (copied != MoveOutcome::kMoved) return copied;
  if (!RenameNoReplace(temporary, to)) {
    RemoveQuietly(temporary);
    return MoveOutcome::kFailed;
  }
  if (!FlushFolder(FolderOf(to)) || unlink(from.c_str()) != 0) {
    // Both names would hold the file: the copy goes again, the source stays the one.
    RemoveQuietly(to);
    return MoveOutcome::kFailed;
  }
  FlushFolder(FolderOf(from));
  return MoveOutcome::kMoved;
}

}  // namespace

std::string MoveTemporaryName(const std::string& to) {
  const size_t slash = to.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  return to.substr(0, name) + "." + to.substr(name) + kTemporarySuffix;
}

MoveOutcome MoveFileDurably(const std::string& from, const std::string& to,
                            const DurableMoveHooks& hooks) {
  if (!hooks.always_copy) {
    if (RenameNoReplace(from, to)) {
      FlushFolder(FolderOf(to));
      FlushFolder(FolderOf(from));
      return MoveOutcome::kMoved;
    }
    if (errno != EXDEV) return MoveOutcome::kFailed;
  }
  return CopyThenDelete(from, to, hooks);
}

}  // namespace vtx::fs
