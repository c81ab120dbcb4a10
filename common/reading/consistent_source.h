// How the archive writer opens a source file: normally, or through a snapshot when the normal
// open fails (open-locked files) or when a snapshot is asked for outright (force).
#pragma once

#include <memory>
#include <string>

#include "common/reading/file_snapshot.h"
#include "common/reading/reading_errors.h"
#include "common/reading/source_stream.h"

namespace vtx {

struct TConsistentSourceOptions {
  bool open_locked = true;      // a file that cannot be opened normally is read through a snapshot
  bool force_snapshot = false;  // the normal open is not tried
  TSnapshotOptions snapshot;    // retries 10 and wait 3 s, as the archive writer passes them
};

// The file's source stream. With force_snapshot and without open_locked, EFOpenError "Force
// OFM". A normal open that fails raises its EFOpenError when open_locked is off or the file or
// its folder does not exist; otherwise the file is opened as TFileSnapshot (its failures:
// EFileSnapshotBusy, ELFSException).
std::unique_ptr<TSourceStream> OpenConsistentSource(const std::string& path,
                                                    const TConsistentSourceOptions& options);

}  // namespace vtx
