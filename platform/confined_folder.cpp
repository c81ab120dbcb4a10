#include "platform/confined_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>

namespace vtx::fs {
namespace {

// O_NOFOLLOW makes the open fail when the step is a symbolic link, and O_DIRECTORY when it is not
// a folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool WriteAllAt(int fd, int64_t offset, std::span<const uint8_t> bytes) {
  size_t done = 0;
  // pwrite may take only part of the bytes, so the loop continues from where it stopped; an
  // interrupted call is simply repeated.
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
  // Each thread has its own generator, so no lock is needed.
  static thread_local std::mt19937_64 random(std::random_device{}());
  char suffix[20];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
  // Cutting the leaf to 200 bytes leaves room for the additions: 1 + 200 + 1 + 16 + 8 is 226,
  // below the usual 255-byte limit for a file name.
  return "." + leaf.substr(0, 200) + "." + suffix + ".vtr-tmp";
}

}  // namespace

StagedFile::StagedFile(std::shared_ptr<const UniqueFd> folder, std::string folder_key,
                       std::string leaf, std::string temporary, UniqueFd file)
    : folder_(std::move(folder)),
      folder_key_(std::move(folder_key)),
      leaf_(std::move(leaf)),
      temporary_(std::move(temporary)),
      file_(std::move(file)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    folder_ = std::move(other.folder_);
    folder_key_ = std::move(other.folder_key_);
    end_ = other.end_;
    device_ = other.device_;
    writeback_started_ = other.writeback_started_;
    prepared_ = other.prepared_;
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
  if (file_.Valid() && FolderFd() >= 0) unlinkat(FolderFd(), temporary_.c_str(), 0);
  file_.Reset();
}

bool StagedFile::Write(std::span<const uint8_t> bytes) {
  return WriteAt(end_, bytes);
}

bool StagedFile::WriteAt(int64_t offset, std::span<const uint8_t> bytes) {
  writeback_started_ = false;
  prepared_ = false;
  if (!WriteAllAt(file_.Get(), offset, bytes)) return false;
  end_ = std::max(end_, offset + static_cast<int64_t>(bytes.size()));
  return true;
}

bool StagedFile::Append(StagedFile& other) {
  std::vector<uint8_t> buffer(1 << 20);
  // Copies up to 1 MiB at a time, so a 2.5 MiB piece takes at least three reads. On failure the
  // other file is kept, but this one may already hold part of it.
  for (int64_t from = 0; from < other.end_;) {
    ssize_t n = pread(other.file_.Get(), buffer.data(),
                      static_cast<size_t>(std::min<int64_t>(other.end_ - from, 1 << 20)), from);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the piece is shorter than what was written to it
      return false;
    }
    if (!Write(std::span(buffer.data(), static_cast<size_t>(n)))) return false;
    from += n;
  }
  // Moving the piece into a local lets that local's destructor remove its temporary.
  StagedFile dropped(std::move(other));
  return true;
}

bool StagedFile::Finish(mode_t mode, int64_t mtime_ns, bool read_only) {
  const int file = file_.Get();
  std::optional<FileStatus> replaced = StatusAt(FolderFd(), leaf_);
  struct stat folder {};
  if (fstat(FolderFd(), &folder) != 0) return false;
  device_ = folder.st_dev;
  uid_t owner = replaced && replaced->is_regular ? replaced->owner : folder.st_uid;
  gid_t group = replaced && replaced->is_regular ? replaced->group : folder.st_gid;
  mode_t bits = replaced && replaced->is_regular ? replaced->mode & 07777 : mode & 07777;
  if (read_only) bits &= ~static_cast<mode_t>(0222);
  // Only root may give a file away; anyone else keeps their own files. The temporary file
  // already belongs to whoever made it, in the folder's group when the folder passes it on.
  static const uid_t kUser = geteuid();
  static const gid_t kGroup = getegid();
  const gid_t made_group = (folder.st_mode & S_ISGID) != 0 ? folder.st_gid : kGroup;
  const bool as_made = owner == kUser && group == made_group;
  if (kUser == 0 && !as_made && fchown(file, owner, group) != 0) return false;
  if (fchmod(file, bits) != 0) return false;
  if (mtime_ns >= 0) {
    const timespec times[2] = {{0, UTIME_OMIT},
                               {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
    if (futimens(file, times) != 0) return false;
  }
  return true;
}

bool StagedFile::Prepare(mode_t mode, int64_t mtime_ns) {
  prepared_ = Finish(mode, mtime_ns, false);
  return prepared_;
}

void StagedFile::StartWriteback() {
  if (writeback_started_ || !file_.Valid()) return;
  writeback_started_ = true;
  sync_file_range(file_.Get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool StagedFile::Place(const std::string& name) {
  if (renameat(FolderFd(), temporary_.c_str(), FolderFd(), name.c_str()) != 0) return false;
  file_.Reset();
  return true;
}

bool StagedFile::CommitAs(const std::string& name, mode_t mode, int64_t mtime_ns, bool read_only) {
  if (!Finish(mode, mtime_ns, read_only) || fsync(file_.Get()) != 0 || !Place(name)) return false;
  return fsync(FolderFd()) == 0;
}

bool StagedFile::Commit(mode_t mode, int64_t mtime_ns, bool read_only) {
  return CommitAs(leaf_, mode, mtime_ns, read_only);
}

bool StagedFile::CommitBeside(const std::string& suffix, mode_t mode, int64_t mtime_ns,
                              bool read_only) {
  return CommitAs(leaf_ + suffix, mode, mtime_ns, read_only);
}

bool StagedFile::TargetBusy() const {
  UniqueFd target(openat(FolderFd(), leaf_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!target.Valid() && errno == ETXTBSY) return true;
  if (!target.Valid())
    target = UniqueFd(openat(FolderFd(), leaf_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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

void CommitBatch::Add(StagedFile file, mode_t mode, int64_t mtime_ns, std::string name) {
  file.StartWriteback();
  pending_.push_back({std::move(file), mode, mtime_ns, std::move(name)});
}

namespace {

// One flush per file system for all the given descriptors (a restore may cross mount points):
// the journal is written once instead of once per file. When a file system reports a failure,
// each of its descriptors is flushed on its own, so that exactly the failed ones are known.
std::vector<bool> FlushAll(const std::vector<std::pair<int, dev_t>>& fds) {
  // Descriptors are grouped by file system but remembered by index, so the answers come back in
  // the order of the input. Three files on one device and two on another need two syncfs calls.
  std::map<dev_t, std::vector<size_t>> by_device;
  std::vector<bool> flushed(fds.size(), false);
  for (size_t i = 0; i < fds.size(); ++i) by_device[fds[i].second].push_back(i);
  for (const auto& [device, members] : by_device) {
    const bool all = syncfs(fds[members.front()].first) == 0;
    for (size_t i : members) flushed[i] = all || fsync(fds[i].first) == 0;
  }
  return flushed;
}

}  // namespace

std::vector<CommitBatch::Failure> CommitBatch::Commit() {
  std::vector<Failure> failures;
  std::vector<Pending> finished;
  finished.reserve(pending_.size());
  for (Pending& p : pending_) {
    if (p.file.prepared_ || p.file.Finish(p.mode, p.mtime_ns, false)) {
      finished.push_back(std::move(p));
    } else {
      failures.push_back({std::move(p.name), false, errno});
    }
  }
  pending_.clear();
  std::vector<std::pair<int, dev_t>> files;
  for (const Pending& p : finished) files.emplace_back(p.file.file_.Get(), p.file.device_);
  const std::vector<bool> on_disk = FlushAll(files);
  // Only whole files take their places.
  std::map<std::string, std::pair<int, dev_t>> folders;
  for (size_t i = 0; i < finished.size(); ++i) {
    Pending& p = finished[i];
    if (!on_disk[i] || !p.file.Place(p.file.leaf_)) {
      failures.push_back({std::move(p.name), false, on_disk[i] ? errno : EIO});
      continue;
    }
    folders.try_emplace(p.file.folder_key_, p.file.FolderFd(), p.file.device_);
  }
  std::vector<std::pair<int, dev_t>> folder_fds;
  for (const auto& [key, fd] : folders) folder_fds.push_back(fd);
  const std::vector<bool> placed = FlushAll(folder_fds);
  size_t i = 0;
  for (const auto& [key, fd] : folders)
    if (!placed[i++]) failures.push_back({key.empty() ? "." : key, true, EIO});
  return failures;
}

ConfinedFolder ConfinedFolder::Open(const std::string& path) {
  ConfinedFolder folder;
  folder.path_ = path;
  if (ForceFolders(path))
    folder.fd_ = std::make_shared<const UniqueFd>(OpenPath(path, O_RDONLY | O_DIRECTORY));
  return folder;
}

ConfinedFolder ConfinedFolder::Share() const {
  ConfinedFolder shared;
  shared.fd_ = fd_;
  shared.path_ = path_;
  return shared;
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
    // One bad step refuses the whole name: "a//b" and "a/../b" give an empty list, while
    // "home/jan/" loses its trailing slash and gives two steps.
    if (step.empty() || step == "." || step == "..") return {};
    for (char c : step)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return {};
    steps.emplace_back(step);
    start = end + 1;
  }
  return steps;
}

UniqueFd ConfinedFolder::OpenStep(int parent, const std::string& step, bool create,
                                  bool parent_made, bool& made) {
  made = false;
  // In a folder made here a moment ago the step is new: looking for it first would only fail.
  if (!(create && parent_made)) {
    UniqueFd next(openat(parent, step.c_str(), kFolderFlags));
    if (next.Valid() || errno != ENOENT || !create) return next;
  }
  if (mkdirat(parent, step.c_str(), 0755) == 0) {
    made = true;
  } else if (errno != EEXIST) {
    return UniqueFd();
  }
  return UniqueFd(openat(parent, step.c_str(), kFolderFlags));
}

int ConfinedFolder::OpenSteps(const std::vector<std::string>& steps, size_t count, bool create) {
  size_t shared = 0;
  while (shared < open_steps_.size() && shared < count && open_steps_[shared] == steps[shared])
    ++shared;
  open_steps_.resize(shared);
  open_fds_.resize(shared);
  made_.resize(shared);
  while (open_steps_.size() < count) {
    const int parent = open_fds_.empty() ? Fd() : open_fds_.back()->Get();
    const bool parent_made = !made_.empty() && made_.back();
    bool made = false;
    UniqueFd next = OpenStep(parent, steps[open_steps_.size()], create, parent_made, made);
    if (!next.Valid()) return -1;
    open_steps_.push_back(steps[open_steps_.size()]);
    open_fds_.push_back(std::make_shared<const UniqueFd>(std::move(next)));
    made_.push_back(made);
  }
  return count == 0 ? Fd() : open_fds_[count - 1]->Get();
}

std::shared_ptr<const UniqueFd> ConfinedFolder::SharedSteps(const std::vector<std::string>& steps,
                                                            size_t count) {
  if (OpenSteps(steps, count, true) < 0) return nullptr;
  return count == 0 ? fd_ : open_fds_[count - 1];
}

bool ConfinedFolder::MakeFolders(const std::vector<std::string>& steps) {
  if (steps.empty()) return false;
  const int parent = OpenSteps(steps, steps.size() - 1, true);
  if (parent < 0) return false;
  // The last step is opened only when something is put into it, maybe by another handle.
  if (mkdirat(parent, steps.back().c_str(), 0755) == 0) return true;
  if (errno != EEXIST) return false;
  std::optional<FileStatus> there = StatusAt(parent, steps.back());
  if (there && there->is_folder) return true;
  errno = ENOTDIR;  // as opening it as a folder without following a link says
  return false;
}

bool ConfinedFolder::Stage(const std::vector<std::string>& steps, StagedFile& out) {
  if (steps.empty()) {
    errno = EINVAL;
    return false;
  }
  std::string key;
  for (size_t i = 0; i + 1 < steps.size(); ++i) key += steps[i] + "/";
  std::shared_ptr<const UniqueFd> folder = SharedSteps(steps, steps.size() - 1);
  if (!folder) return false;
  std::string temporary = TemporaryName(steps.back());
  UniqueFd file(openat(folder->Get(), temporary.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Valid()) return false;
  out = StagedFile(std::move(folder), std::move(key), steps.back(), std::move(temporary),
                   std::move(file));
  return true;
}

bool ConfinedFolder::SetFolderTime(const std::vector<std::string>& steps, int64_t mtime_ns) {
  if (mtime_ns < 0) return true;
  if (steps.empty()) {
    errno = EINVAL;
    return false;
  }
  const int parent = OpenSteps(steps, steps.size() - 1, false);
  const timespec times[2] = {{0, UTIME_OMIT}, {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
  // Set from its parent, so that it need not be opened; a link put there meanwhile is not
  // followed.
  return parent >= 0 && utimensat(parent, steps.back().c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::optional<FileStatus> ConfinedFolder::StatusOf(const std::vector<std::string>& steps) {
  if (steps.empty()) return std::nullopt;
  // Looking something up must not create folders, so a missing parent simply gives no status.
  const int folder = OpenSteps(steps, steps.size() - 1, false);
  if (folder < 0) return std::nullopt;
  return StatusAt(folder, steps.back());
}

}  // namespace vtx::fs
