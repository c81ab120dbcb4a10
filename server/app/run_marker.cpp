/*
 * Turns a file's existence into the verdict on the previous run, reading it before O_CREAT makes
 * the file, and removes it on destruction.
 */
#include "server/app/run_marker.h"

#include <fcntl.h>

#include <cerrno>

#include "base/errors.h"
#include "base/strings.h"

namespace vtx {

RunMarker::RunMarker(const std::string& home) : path_(JoinPath({home, kRunMarkerName})) {
  previous_run_clean_ = !fs::Status(path_).has_value();
  fd_ = fs::OpenPath(path_, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (!fd_.Valid()) RaiseOSError(errno, "Nie można utworzyć pliku " + path_ + ".");
}

RunMarker::~RunMarker() {
  fd_.Reset();
  fs::DeleteFile(path_);
}

}  // namespace vtx
