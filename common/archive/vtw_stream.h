// The source stream of the archive writer: one file, read normally or, when it cannot be
// opened, through a consistent snapshot, and cut into fragments when it is large.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "common/stream.h"

namespace vtx {

// The consistent-reading module plugs in here: it opens a file that cannot be opened
// normally through a snapshot.
class ISnapshotOpener {
 public:
  virtual ~ISnapshotOpener() = default;
  virtual std::unique_ptr<TStream> OpenSnapshot(const std::string& path, int retries,
                                                int wait_seconds, bool force_driver) = 0;
};

inline constexpr int kSnapshotRetries = 10;
inline constexpr int kSnapshotWaitSeconds = 3;

class TVTWStream : public TStream {
 public:
  struct Options {
    int64_t chunk_size = 0;
    int64_t threshold = 0;
    bool force_snapshot = false;  // skip the normal open
    bool open_locked = false;     // a file that cannot be opened may be read through a snapshot
    uint32_t share_mode = fmShareDenyNone;
    ISnapshotOpener* snapshots = nullptr;
  };

  TVTWStream(std::string file_name, const Options& options);
  // For a source that is already open (tests, restores from memory).
  TVTWStream(std::string file_name, std::unique_ptr<TStream> source, int64_t chunk_size,
             int64_t threshold);

  int64_t FragmentCount() const { return fragment_count_; }
  int64_t CurrentFragment() const { return current_; }
  void SelectFragment(int64_t n);
  bool Truncated() const { return truncated_; }
  bool ThroughSnapshot() const { return through_snapshot_; }
  const std::string& FileName() const { return file_name_; }
  TStream& Source() { return *source_; }

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t Size() override;
  // Only 0 is accepted: it turns the stream into the empty source of a blind entry.
  void SetSize(int64_t size) override;

 private:
  void OpenSource(const Options& options);
  // The error of the normal open, or none when the file is open.
  std::optional<EFOpenError> OpenNormally(uint32_t share_mode);
  void ComputeFragments(int64_t threshold);
  int64_t FragmentStart() const { return (current_ - 1) * chunk_size_; }

  std::string file_name_;
  std::unique_ptr<TStream> source_;
  bool truncated_ = false;
  int64_t chunk_size_ = 0;
  int64_t fragment_count_ = 1;
  int64_t current_ = 1;
  int64_t last_fragment_size_ = 0;
  bool through_snapshot_ = false;
};

}  // namespace vtx
