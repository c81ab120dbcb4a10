// The consistent-reading module behind the source stream's snapshot interface: a file that
// cannot be opened normally (or that must not be) is read through a TFileSnapshot.
#pragma once

#include <memory>
#include <string>

#include "common/archive/stream.h"
#include "common/archive/vtw_stream.h"
#include "common/reading/file_snapshot.h"

namespace vtx {

// A snapshot as the archive writer's source; it only reads.
class TSnapshotSourceStream : public TStream {
 public:
  explicit TSnapshotSourceStream(std::unique_ptr<TFileSnapshot> snapshot)
      : snapshot_(std::move(snapshot)) {}
  size_t Read(void* buffer, size_t count) override { return snapshot_->Read(buffer, count); }
  size_t Write(const void*, size_t) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override {
    return snapshot_->Seek(offset, origin);
  }
  int64_t Size() override { return snapshot_->Size(); }
  // For the worker's log: the snapshot's texts and statistics.
  TFileSnapshot& Snapshot() { return *snapshot_; }

 private:
  std::unique_ptr<TFileSnapshot> snapshot_;
};

class TFileSnapshotOpener : public ISnapshotOpener {
 public:
  // The options every snapshot starts from (the worker's listener slot, the log, the stop
  // token); retries, wait and the force flag come with each request.
  explicit TFileSnapshotOpener(TSnapshotOptions base = {}) : base_(std::move(base)) {}
  std::unique_ptr<TStream> OpenSnapshot(const std::string& path, int retries, int wait_seconds,
                                        bool force_driver) override;

 private:
  TSnapshotOptions base_;
};

}  // namespace vtx
