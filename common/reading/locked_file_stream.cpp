#include "common/reading/locked_file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/errors.h"
#include "base/text_format.h"
#include "common/reading/reading_errors.h"

namespace vtx {
namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_LARGEFILE;

[[noreturn]] void Raise(const char* pattern, int error) {
  throw ELFSException(FormatText(pattern, {SystemErrorText(error)}));
}

int64_t Nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Only the part that holds the bytes read matters: extents beyond it come and go with appends.
std::vector<platform::FileExtent> Clip(std::vector<platform::FileExtent> map, int64_t limit) {
  std::vector<platform::FileExtent> clipped;
  for (auto e : map) {
    if (e.logical >= limit) break;
    e.length = std::min(e.length, limit - e.logical);
    clipped.push_back(e);
  }
  return clipped;
}

}  // namespace

TLockedFileStream::TLockedFileStream(const std::string& file_name) : file_name_(file_name) {
  // Reading must not disturb the access time the owner sees; only the owner may ask for that.
  file_ = fs::OpenPath(file_name, kOpenFlags | O_NOATIME);
  if (!file_.Valid() && errno == EPERM) file_ = fs::OpenPath(file_name, kOpenFlags);
  if (!file_.Valid()) Raise("OFM nie może otworzyć pliku. Powód: %S", errno);
  struct stat st {};
  if (fstat(file_.Get(), &st) != 0) Raise("Nie można uzyskać informacji o pliku. Powód: %S", errno);
  if (!S_ISREG(st.st_mode)) {
    Raise("OFM nie może otworzyć pliku. Powód: %S", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  WatchChanges();
  Refresh();
}

TLockedFileStream::~TLockedFileStream() = default;

void TLockedFileStream::WatchChanges() {
  struct stat st {};
  if (fstat(file_.Get(), &st) == 0) inode_ = st.st_ino;
  changes_ = std::make_unique<platform::ChangeWatch>(file_.Get());
  mapped_writes_timed_ = platform::MappedWritesUpdateTimes(file_.Get());
}

void TLockedFileStream::ReadFrom(fs::UniqueFd copy) {
  file_ = std::move(copy);
  WatchChanges();
  Refresh();
}

TLockedFileStream::FileState TLockedFileStream::CurrentState() const {
  struct stat st {};
  if (fstat(file_.Get(), &st) != 0) Raise("Nie można uzyskać informacji o pliku. Powód: %S", errno);
  return {static_cast<int64_t>(st.st_size), Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

void TLockedFileStream::Refresh() {
  // Notices are dropped before the times are taken: a write in between is reported, not lost.
  changes_->TakeChanges();
  const FileState state = CurrentState();
  size_ = state.size;
  mtime_ns_ = state.mtime_ns;
  ctime_ns_ = state.ctime_ns;
  // Written-back pages are write-protected again, so a later write through a shared mapping
  // faults and updates the times taken above.
  fdatasync(file_.Get());
  extents_ = platform::ReadExtentMap(file_.Get(), kMaxExtents);
  if (extents_) extents_ = Clip(std::move(*extents_), size_);
  position_ = 0;
}

size_t TLockedFileStream::Read(void* buffer, size_t count) {
  if (position_ < 0 || position_ >= size_ || count == 0) return 0;
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(count, size_ - position_));
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < wanted) {
    const ssize_t got = pread(file_.Get(), out + done, wanted - done, position_ + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      Raise("Nie można odczytać danych z dysku. Powód: %S", errno);
    }
    if (got == 0) break;  // the file shrank; verify tells
    done += static_cast<size_t>(got);
  }
  position_ += static_cast<int64_t>(done);
  return done;
}

int64_t TLockedFileStream::Seek(int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kBeginning:
      position_ = offset;
      break;
    case SeekOrigin::kCurrent:
      position_ += offset;
      break;
    case SeekOrigin::kEnd:
      position_ = size_ + offset;
      break;
  }
  return position_;
}

bool TLockedFileStream::TimesChanged(const FileState& now) {
  if (now.mtime_ns != mtime_ns_ || now.ctime_ns != ctime_ns_) return true;
  // Writes within one tick of a coarse clock leave the times as they were; the notices do not.
  if (changes_->TakeChanges()) return true;
  // Where writes through a mapping leave the times alone, a shared mapping is enough doubt.
  if (!mapped_writes_timed_) {
    const auto writers = platform::FindFileWriters(inode_);
    for (const auto& writer : writers.value_or(std::vector<platform::FileWriter>{})) {
      if (writer.through_mapping) return true;
    }
  }
  return false;
}

bool TLockedFileStream::ExtentsMoved() const {
  const auto now = platform::ReadExtentMap(file_.Get(), kMaxExtents);
  return !now || Clip(*now, size_) != *extents_;
}

void TLockedFileStream::Verify(uint8_t flags) {
  if (flags == 0 || !file_.Valid()) return;
  const FileState now = CurrentState();
  if ((flags & kVerifyTime) && (mtime_ns_ != 0 || ctime_ns_ != 0) && TimesChanged(now)) {
    throw ELFSFileModified("Plik uległ modyfikacji");
  }
  if ((flags & kVerifySameSize) && now.size != size_) {
    throw ELFSFileModified("Plik uległ modyfikacji");
  }
  if ((flags & kVerifyPlacement) && size_ > 0) {
    if (now.size < size_) throw ELFSFileModified("Plik został obcięty.");
    if (extents_ && ExtentsMoved()) {
      throw ELFSFileModified("Położenie pliku na dysku zostało zmienione.");
    }
  }
}

}  // namespace vtx
