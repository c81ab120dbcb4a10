#include "platform/confined_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace vtx::fs {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool WriteAllAt(int fd, int64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done,
                       static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A name nobody else picks: the temporaries of two restores into one folder never meet.
std::string TemporaryName(const std::string& leaf) {
  static thread_local std::mt19937_64 random(std::random_device{}());
  char suffix[20];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  return "." + leaf.substr(0, 200) + "." + suffix + ".vtr-tmp";
}

}  // namespace

StagedFile::StagedFile(UniqueFd folder, std::string leaf, std::string temporary, UniqueFd file)
    : folder_(std::move(folder)),
      leaf_(std::move(leaf)),
      temporary_(std::move(temporary)),
      file_(std::move(file)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    folder_ = std::move(other.folder_);
    leaf_ = std::move(other.leaf_);
    temporary_ = std::move(other.temporary_);
    file_ = std::move(other.file_);
  }
  return *this;
}

StagedFile::~StagedFile() {
  Discard();
}

void StagedFile::Discard() {
  if (file_.Valid() && folder_.Valid()) unlinkat(folder_.Get(), temporary_.c_str(), 0);
  file_.Reset();
}

bool StagedFile::Write(std::span<const uint8_t> bytes) {
  off_t end = lseek(file_.Get(), 0, SEEK_END);
  return end >= 0 && WriteAllAt(file_.Get(), end, bytes);
}

bool StagedFile::WriteAt(int64_t offset, std::span<const uint8_t> bytes) {
  return WriteAllAt(file_.Get(), offset, bytes);
}

bool StagedFile::Append(StagedFile& other) {
  off_t at = lseek(file_.Get(), 0, SEEK_END);
  if (at < 0 || lseek(other.file_.Get(), 0, SEEK_SET) != 0) return false;
  std::vector<uint8_t> buffer(1 << 20);
  while (true) {
    ssize_t n = read(other.file_.Get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!WriteAllAt(file_.Get(), at, std::span(buffer.data(), static_cast<size_t>(n))))
      return false;
    at += n;
  }
  StagedFile dropped(std::move(other));
  return true;
}

bool StagedFile::Commit(mode_t mode, int64_t mtime_ns, bool read_only) {
  return CommitAs(leaf_, mode, mtime_ns, read_only);
}

bool StagedFile::CommitBeside(const std::string& suffix, mode_t mode, int64_t mtime_ns,
                              bool read_only) {
  return CommitAs(leaf_ + suffix, mode, mtime_ns, read_only);
}

bool StagedFile::TargetBusy() const {
  UniqueFd target(openat(folder_.Get(), leaf_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!target.Valid() && errno == ETXTBSY) return true;
  if (!target.Valid())
    target = UniqueFd(openat(folder_.Get(), leaf_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!target.Valid()) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (fcntl(target.Get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return true;
  // A shared flock of our own is refused only when someone else holds one.
  if (flock(target.Get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK;
  flock(target.Get(), LOCK_UN);
  return false;
}

bool StagedFile::CommitAs(const std::string& name, mode_t mode, int64_t mtime_ns, bool read_only) {
  const int file = file_.Get();
  std::optional<FileStatus> replaced = StatusAt(folder_.Get(), leaf_);
  struct stat folder {};
  if (fstat(folder_.Get(), &folder) != 0) return false;
  uid_t owner = replaced && replaced->is_regular ? replaced->owner : folder.st_uid;
  gid_t group = replaced && replaced->is_regular ? replaced->group : folder.st_gid;
  mode_t bits = replaced && replaced->is_regular ? replaced->mode & 07777 : mode & 07777;
  if (read_only) bits &= ~static_cast<mode_t>(0222);
  // Only root may give a file away; anyone else keeps their own files.
  if (geteuid() == 0 && fchown(file, owner, group) != 0) return false;
  if (fchmod(file, bits) != 0) return false;
  if (mtime_ns >= 0) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
    if (futimens(file, times) != 0) return false;
  }
  if (fsync(file) != 0) return false;
  if (renameat(folder_.Get(), temporary_.c_str(), folder_.Get(), name.c_str()) != 0) return false;
  file_.Reset();
  return fsync(folder_.Get()) == 0;
}

ConfinedFolder ConfinedFolder::Open(const std::string& path) {
  ConfinedFolder folder;
  folder.path_ = path;
  if (ForceFolders(path)) folder.fd_ = OpenPath(path, O_RDONLY | O_DIRECTORY);
  return folder;
}

std::vector<std::string> ConfinedFolder::SafeSteps(std::string_view relative) {
  std::vector<std::string> steps;
  if (relative.empty() || relative.front() == '/') return {};
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view step = relative.substr(start, end - start);
    if (step.empty() || step == "." || step == "..") return {};
    for (char c : step)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
    steps.emplace_back(step);
    start = end + 1;
  }
  return steps;
}

UniqueFd ConfinedFolder::OpenSteps(const std::vector<std::string>& steps, size_t count,
                                   bool create) {
  UniqueFd current(fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
  for (size_t i = 0; i < count && current.Valid(); ++i) {
    if (create && mkdirat(current.Get(), steps[i].c_str(), 0755) != 0 && errno != EEXIST)
      return UniqueFd();
    current = UniqueFd(openat(current.Get(), steps[i].c_str(), kFolderFlags));
  }
  return current;
}

bool ConfinedFolder::MakeFolders(const std::vector<std::string>& steps) {
  return !steps.empty() && OpenSteps(steps, steps.size(), true).Valid();
}

bool ConfinedFolder::Stage(const std::vector<std::string>& steps, StagedFile& out) {
  if (steps.empty()) {
    errno = EINVAL;
    return false;
  }
  UniqueFd folder = OpenSteps(steps, steps.size() - 1, true);
  if (!folder.Valid()) return false;
  std::string temporary = TemporaryName(steps.back());
  UniqueFd file(openat(folder.Get(), temporary.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Valid()) return false;
  out = StagedFile(std::move(folder), steps.back(), std::move(temporary), std::move(file));
  return true;
}

bool ConfinedFolder::SetFolderTime(const std::vector<std::string>& steps, int64_t mtime_ns) {
  if (mtime_ns < 0) return true;
  UniqueFd folder = OpenSteps(steps, steps.size(), false);
  const timespec times[2] = {{0, UTIME_OMIT}, {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
  return folder.Valid() && futimens(folder.Get(), times) == 0;
}

std::optional<FileStatus> ConfinedFolder::StatusOf(const std::vector<std::string>& steps) {
  if (steps.empty()) return std::nullopt;
  UniqueFd folder = OpenSteps(steps, steps.size() - 1, false);
  if (!folder.Valid()) return std::nullopt;
  return StatusAt(folder.Get(), steps.back());
}

}  // namespace vtx::fs
