/*
 * Gives byte access to files through Linux descriptors and turns failed system calls into
 * exceptions that carry the errno value. Both streams open through OpenFile, so a folder is
 * refused by both. TFileStream uses the descriptor's own offset and mirrors it in position_, while
 * ReadAt and WriteAt name their offset and leave the position alone. TMappedFileStream keeps its
 * own position and copies out of window_, which LoadWindow refills with pread when a read leaves
 * it. Its size is taken once, at construction, so a file that shrinks later shows as short reads.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/errors.h"
#include "base/text_format.h"

namespace vtx {
namespace {

// The error comes by value, so the caller's errno is fixed before the formatting here can change
// it.
[[noreturn]] void RaiseStreamError(int error, const char* what, const std::string& path) {
  throw EStreamError(error,
                     FormatText("%s \"%s\". Powód: %s", {what, path, SystemErrorText(error)}));
}

[[noreturn]] void RaiseOpenError(int error, const std::string& path) {
  throw EFOpenError(error,
                    FormatText("Cannot open file \"%s\". %s", {path, SystemErrorText(error)}));
}

// The open(2) flags of an open mode, or -1 for a mode the platform never had.
int OpenFlags(uint32_t mode) {
  constexpr uint32_t kHighestMode = 79;
  // fmShareDenyNone (64) passes and has access bits 0, so it opens for reading. fmCreate (0xFFFF)
  // is above the limit and gives -1, so the TFileStream constructor has to test for it before it
  // asks here.
  if (mode > kHighestMode) return -1;
  switch (mode & 3) {
    case 0:
      return O_RDONLY;
    case 1:
      return O_WRONLY;
    case 2:
      return O_RDWR;
    default:
      return -1;
  }
}

// Opens a file that is not a folder (open(2) would open a folder for reading).
fs::UniqueFd OpenFile(const std::string& path, int flags, mode_t create_mode = 0) {
  fs::UniqueFd fd = fs::OpenPath(path, flags, create_mode);
  struct stat st {};
  // Asks the open descriptor and not the path, so the answer concerns the very file that was
  // opened.
  if (fd.Valid() && fstat(fd.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fd.Reset();
    // Set after the descriptor is let go, since closing may change errno, and callers read the
    // reason from there.
    errno = EISDIR;
  }
  return fd;
}

// Reads until count bytes are in or the file ends. Answers the bytes read, or -1 with errno.
int64_t PreadFully(int fd, void* buffer, size_t count, int64_t offset) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = pread(fd, bytes + done, count - done, offset + static_cast<int64_t>(done));
    // A signal that came before any byte was moved is no failure, so the same piece is asked for
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int Whence(SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kCurrent:
      return SEEK_CUR;
    case SeekOrigin::kEnd:
      return SEEK_END;
    case SeekOrigin::kBeginning:
      break;
  }
  return SEEK_SET;
}

std::string ExpandedPath(const std::string& path) {
  // Without a current folder the path stays as it came. A second exception here would hide the
  // error whose message is being built.
  std::error_code ignored;
  const auto absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? path : absolute.string();
}

}  // namespace

TFileStream::TFileStream(const std::string& path, uint32_t mode) : path_(path) {
  if (mode == fmCreate) {
    fd_ = OpenFile(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!fd_.Valid()) {
      // Saved first, because building the message may change errno.
      const int error = errno;
      throw EFCreateError(
          error, FormatText("Cannot create file \"%s\". %s", {path, SystemErrorText(error)}));
    }
    return;
  }
  const int flags = OpenFlags(mode);
  if (flags < 0) RaiseOpenError(EINVAL, path);
  fd_ = OpenFile(path, flags);
  if (!fd_.Valid()) RaiseOpenError(errno, path);
}

size_t TFileStream::Read(void* buffer, size_t count) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = read(fd_.Get(), bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) RaiseStreamError(errno, "Stream read error", path_);
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  position_ += static_cast<int64_t>(done);
  return done;
}

size_t TFileStream::Write(const void* buffer, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = write(fd_.Get(), bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that answers 0 sets no errno, so ENOSPC is given as the reason.
    if (n <= 0) RaiseStreamError(n == 0 ? ENOSPC : errno, "Stream write error", path_);
    done += static_cast<size_t>(n);
    // Counted piece by piece, so after a failure position_ still includes the bytes that got in.
    position_ += n;
  }
  return done;
}

size_t TFileStream::ReadAt(int64_t offset, void* buffer, size_t count) {
  // pread does not move the descriptor's offset, so this mixes freely with Read and Write. An
  // offset past the end gives 0.
  const int64_t n = PreadFully(fd_.Get(), buffer, count, offset);
  if (n < 0) RaiseStreamError(errno, "Stream read error", path_);
  return static_cast<size_t>(n);
}

void TFileStream::WriteAt(int64_t offset, const void* buffer, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n =
        pwrite(fd_.Get(), bytes + done, count - done, offset + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) RaiseStreamError(n == 0 ? ENOSPC : errno, "Stream write error", path_);
    done += static_cast<size_t>(n);
  }
}

int64_t TFileStream::Seek(int64_t offset, SeekOrigin origin) {
  const off_t result = lseek(fd_.Get(), offset, Whence(origin));
  if (result < 0) RaiseStreamError(errno, "Stream seek error", path_);
  position_ = result;
  return position_;
}

int64_t TFileStream::Size() const {
  struct stat st {};
  if (fstat(fd_.Get(), &st) != 0) RaiseStreamError(errno, "Stream read error", path_);
  return st.st_size;
}

void TFileStream::SetSize(int64_t size) {
  if (size < 0) RaiseStreamError(EINVAL, "Stream write error", path_);
  if (ftruncate(fd_.Get(), size) != 0) RaiseStreamError(errno, "Stream write error", path_);
  // ftruncate leaves the offset where it was. After a cut from 24 to 5 bytes, a Write at the old
  // position would leave a gap of zeros.
  Seek(size, SeekOrigin::kBeginning);
}

void TFileStream::Flush() {
  // EINVAL: the descriptor is of a kind that cannot be synchronised (a pipe, a terminal).
  if (fdatasync(fd_.Get()) != 0 && errno != EINVAL) {
    RaiseStreamError(errno, "Stream write error", path_);
  }
}

TMappedFileStream::TMappedFileStream(const std::string& path, uint16_t view_granules, uint32_t mode)
    : path_(path), granules_(view_granules) {
  // Write modes, fmCreate and unknown modes (-1) all differ from O_RDONLY and are refused before
  // the file is touched.
  if (OpenFlags(mode) != O_RDONLY) {
    throw EFOpenError(EINVAL, "Niewłaściwy tryb otwarcia pliku \"" + ExpandedPath(path) + "\"");
  }
  fd_ = OpenFile(path, O_RDONLY);
  if (!fd_.Valid()) RaiseOpenError(errno, path);
  struct stat st {};
  if (fstat(fd_.Get(), &st) != 0) RaiseOpenError(errno, ExpandedPath(path));
  size_ = st.st_size;
  if (granules_ == 0) {
    // A file that shrinks meanwhile ends where the reading ended.
    window_.resize(static_cast<size_t>(size_));
    const int64_t n = PreadFully(fd_.Get(), window_.data(), window_.size(), 0);
    if (n < 0) RaiseOpenError(errno, ExpandedPath(path));
    window_.resize(static_cast<size_t>(n));
    // With window_start_ 0 and size_ equal to the bytes held, Read finds everything in window_ and
    // never needs LoadWindow.
    size_ = n;
  }
}

// Fills window_ from the multiple of kGranularity at or below start. With one granule, start 65636
// and count 1, skip is 100, view_start 65536 and wanted 65636, so in a long file the window covers
// 65536 up to 131172. start must lie below size_, which Read checks first; otherwise length could
// fall below zero.
void TMappedFileStream::LoadWindow(int64_t start, size_t count) {
  const int64_t skip = start % kGranularity;
  const int64_t view_start = start - skip;
  const int64_t wanted =
      std::max<int64_t>(static_cast<int64_t>(count), granules_ * kGranularity) + skip;
  const int64_t length = std::min(wanted, size_ - view_start);
  window_.resize(static_cast<size_t>(length));
  window_start_ = view_start;
  const int64_t n = PreadFully(fd_.Get(), window_.data(), window_.size(), view_start);
  if (n < 0) {
    const int error = errno;
    // An empty window makes the next Read load again instead of serving bytes that were not filled
    // in.
    window_.clear();
    RaiseStreamError(error, "Stream read error", ExpandedPath(path_));
  }
  window_.resize(static_cast<size_t>(n));
}

size_t TMappedFileStream::Read(void* buffer, size_t count) {
  if (position_ >= size_ || count == 0) return 0;
  // Cut to what is left of size_, so a large count near the end does not force a reload of bytes
  // already held.
  count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), size_ - position_));
  const int64_t window_end = window_start_ + static_cast<int64_t>(window_.size());
  if (granules_ != 0 &&
      (position_ < window_start_ || position_ + static_cast<int64_t>(count) > window_end)) {
    LoadWindow(position_, count);
  }
  // The window is short when the file shrank after it was opened.
  const int64_t in_window = window_start_ + static_cast<int64_t>(window_.size()) - position_;
  // in_window is negative when the file now ends before position_: with 100 bytes left and
  // position_ 300 it is -200, and the read gives 0.
  const size_t available = static_cast<size_t>(std::clamp<int64_t>(in_window, 0, count));
  if (available > 0) {
    std::memcpy(buffer, window_.data() + (position_ - window_start_), available);
  }
  position_ += static_cast<int64_t>(available);
  return available;
}

int64_t TMappedFileStream::Seek(int64_t offset, SeekOrigin origin) {
  const int64_t base = origin == SeekOrigin::kBeginning ? 0
                       : origin == SeekOrigin::kCurrent ? position_
                                                        : size_;
  position_ = std::clamp<int64_t>(base + offset, 0, size_);
  return position_;
}

const uint8_t* TMappedFileStream::Memory() const {
  // Windows are refilled as Read moves on, so a pointer into one would not last. The whole-file
  // buffer is not resized after construction.
  if (granules_ != 0) throw EStreamError(EINVAL, "Niewłaściwy dostęp do pamięci");
  return window_.data();
}

void TMappedFileStream::Write(const void*, size_t) {
  throw EStreamError(ENOTSUP, "No impl.");
}

}  // namespace vtx
