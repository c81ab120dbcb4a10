// Reads a file that other programs may hold open and keep writing. Linux has no mandatory
// locks, so the file is read through an ordinary descriptor; what this stream adds is the
// contract that copy-on-write snapshots build on: the size and times taken at open (or at the
// latest refresh) bound and judge every read, and verify tells whether the file changed since.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/reading/reading_errors.h"
#include "common/stream.h"
#include "platform/fanotify_listener.h"
#include "platform/file_io.h"
#include "platform/reflink.h"

namespace vtx {

class TLockedFileStream : public TStream {
 public:
  // Verify flags.
  static constexpr uint8_t kVerifyTime = 1;       // modification and change time, write notices
  static constexpr uint8_t kVerifyPlacement = 2;  // size not below the one at open, same extents
  static constexpr uint8_t kVerifySameSize = 4;   // size exactly as at open
  static constexpr size_t kMaxExtents = 8192;

  // Opens and refreshes. Failures raise ELFSException.
  explicit TLockedFileStream(const std::string& file_name);
  ~TLockedFileStream() override;

  // At most the bytes between the position and the size taken at open.
  size_t Read(void* buffer, size_t count) override;
  // Only the position changes; there is no check against the size.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override { return size_; }
  // The position without the detour through Seek, which a snapshot guards with its lock.
  int64_t Position() const { return position_; }
  // A source only reads: nothing is ever written.
  size_t Write(const void*, size_t) override { return 0; }

  // Takes size, times and extents anew (after writing back the file's dirty pages, so that a
  // later write through a shared mapping shows in the times again); the position returns to 0.
  void Refresh();
  // Raises ELFSFileModified when the file changed in a way the flags ask about.
  void Verify(uint8_t flags);

  const std::string& FileName() const { return file_name_; }
  ino_t Inode() const { return inode_; }

 protected:
  int Handle() const { return file_.Get(); }
  // From now on the bytes come from this copy of the file (a clone nobody else writes).
  void ReadFrom(fs::UniqueFd copy);

 private:
  struct FileState {
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
  };
  FileState CurrentState() const;
  void WatchChanges();
  bool TimesChanged(const FileState& now);
  bool ExtentsMoved() const;

  std::string file_name_;
  fs::UniqueFd file_;
  ino_t inode_ = 0;
  int64_t size_ = 0;
  int64_t mtime_ns_ = 0;
  int64_t ctime_ns_ = 0;
  int64_t position_ = 0;
  std::optional<std::vector<platform::FileExtent>> extents_;
  std::unique_ptr<platform::ChangeWatch> changes_;
  bool mapped_writes_timed_ = true;
};

}  // namespace vtx
