#include "platform/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/errors.h"

namespace vtx {
namespace {

// The holder's process number, for the administrator who looks at the file.
void WriteHolder(int fd) {
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(fd, pid.data(), pid.size(), 0);
  }
}

}  // namespace

int TryLockFile(int fd, FileLockKind kind) {
  const int operation = kind == FileLockKind::kExclusive ? LOCK_EX : LOCK_SH;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::string LockFilePath(const std::string& folder, const std::string& name) {
  std::string file = name;
  for (char& c : file) {
    if (c == '/') c = '_';
  }
  return folder + "/" + file + ".lock";
}

std::optional<InstanceLock> ClaimSingleInstance(const std::string& folder,
                                                const std::string& name) {
  const std::string path = LockFilePath(folder, name);
  fs::UniqueFd fd = fs::OpenPath(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (!fd.Valid()) RaiseOSError(errno, "Nie można utworzyć pliku blokady \"" + path + "\".");
  // A moment's shared lock of LockExists must not pass for a holder: try a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int error = TryLockFile(fd.Get(), FileLockKind::kExclusive);
    if (error == 0) {
      WriteHolder(fd.Get());
      return InstanceLock(std::move(fd), path);
    }
    if (error != EWOULDBLOCK) RaiseOSError(error, "Nie można zablokować pliku \"" + path + "\".");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

bool LockExists(const std::string& folder, const std::string& name) {
  const fs::UniqueFd fd = fs::OpenPath(LockFilePath(folder, name), O_RDONLY | O_NOFOLLOW);
  if (!fd.Valid()) return errno == EACCES;  // a file we may not read is someone else's lock
  return TryLockFile(fd.Get(), FileLockKind::kShared) == EWOULDBLOCK;
}

}  // namespace vtx
