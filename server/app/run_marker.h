// The clean-shutdown marker "VTXServer.run": made at start, held open for the whole run and
// deleted at a normal end. Finding it at start means the previous run ended unexpectedly.
#pragma once

#include <string>

#include "platform/file_io.h"

namespace vtx {

inline constexpr char kRunMarkerName[] = "VTXServer.run";

class RunMarker {
 public:
  // Notes whether a marker is there, then makes it anew. Raises EOSError when it cannot.
  explicit RunMarker(const std::string& home);
  // Closes and deletes the marker.
  ~RunMarker();
  RunMarker(const RunMarker&) = delete;
  RunMarker& operator=(const RunMarker&) = delete;

  bool PreviousRunClean() const { return previous_run_clean_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  bool previous_run_clean_ = true;
  fs::UniqueFd fd_;
};

}  // namespace vtx
