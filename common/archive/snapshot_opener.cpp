/*
 * Builds each snapshot from a copy of the base options, so one request's retries, wait and force
 * flag do not carry over to the next.
 */
#include "common/archive/snapshot_opener.h"

namespace vtx {

std::unique_ptr<TStream> FileSnapshotOpener::OpenSnapshot(const std::string& path, int retries,
                                                          int wait_seconds, bool force_driver) {
  SnapshotOptions options = base_;
  options.retries = retries;
  options.wait = std::chrono::seconds(wait_seconds);
  options.force_driver = force_driver;
  return std::make_unique<TFileSnapshot>(path, std::move(options));
}

}  // namespace vtx
