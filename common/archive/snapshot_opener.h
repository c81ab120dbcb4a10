// The consistent-reading module behind the source stream's snapshot interface: a file that
// cannot be opened normally (or that must not be) is read through a TFileSnapshot, which is a
// stream itself.
#pragma once

#include <memory>
#include <string>

#include "common/archive/vtw_stream.h"
#include "common/reading/file_snapshot.h"
#include "common/stream.h"

namespace vtx {

class FileSnapshotOpener : public ISnapshotOpener {
 public:
  // The options every snapshot starts from (the worker's listener slot, the log, the stop
  // token); retries, wait and the force flag come with each request.
  explicit FileSnapshotOpener(SnapshotOptions base = {}) : base_(std::move(base)) {}
  std::unique_ptr<TStream> OpenSnapshot(const std::string& path, int retries, int wait_seconds,
                                        bool force_driver) override;

 private:
  SnapshotOptions base_;
};

}  // namespace vtx
