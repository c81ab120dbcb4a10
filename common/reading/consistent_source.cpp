/*
 * Picks between two TSourceStream implementations for one path: a thin forwarder over TFileStream,
 * or a TFileSnapshot built from the caller's snapshot options.
 */
#include "common/reading/consistent_source.h"

#include <cerrno>

#include "base/errors.h"
#include "platform/file_stream.h"

namespace vtx {
namespace {

class TPlainSource : public TSourceStream {
 public:
  explicit TPlainSource(const std::string& path) : file_(path, fmOpenRead | fmShareDenyNone) {}
  size_t Read(void* buffer, size_t count) override { return file_.Read(buffer, count); }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return file_.Seek(offset, origin); }
  int64_t Size() override { return file_.Size(); }
  int64_t Position() const override { return file_.Position(); }

 private:
  TFileStream file_;
};

}  // namespace

std::unique_ptr<TSourceStream> OpenConsistentSource(const std::string& path,
                                                    const TConsistentSourceOptions& options) {
  // A copy, because options is const: force_driver can be set on it and it can be moved into the
  // snapshot.
  TSnapshotOptions snapshot = options.snapshot;
  if (options.force_snapshot) {
    if (!options.open_locked) throw EFOpenError(0, "Force OFM");
    snapshot.force_driver = true;
    return std::make_unique<TFileSnapshot>(path, std::move(snapshot));
  }
  try {
    return std::make_unique<TPlainSource>(path);
  } catch (const EFOpenError& e) {
    // A file that is not there is not there for a snapshot either.
    if (!options.open_locked || e.Error() == ENOENT || e.Error() == ENOTDIR) throw;
  }
  // Reached when the plain open failed with some other error, for example EACCES, and open_locked
  // is on. It stands outside the catch block, so an exception from the snapshot reaches the caller
  // in place of the first one.
  return std::make_unique<TFileSnapshot>(path, std::move(snapshot));
}

}  // namespace vtx
