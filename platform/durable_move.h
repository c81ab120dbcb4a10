// Moving a file so that at every moment, a crash included, it exists whole under one of its two
// names: a rename where both names lie on one file system; elsewhere a copy into a hidden file
// beside the target, flushed, renamed into place, the folder flushed, and only then the source
// deleted. An existing target is never replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

namespace vtx::fs {

struct DurableMoveHooks {
  std::stop_token stop = {};  // looked at between the copied blocks
  std::function<void(int64_t done, int64_t total)> copied = {};  // after each copied block
  bool always_copy = false;  // copy as between two file systems even where a rename would do
};

enum class MoveOutcome {
  kMoved,
  kStopped,  // stopped while copying: the source is as it was, no target was made
  kFailed,   // errno set; the source is as it was
};

MoveOutcome MoveFileDurably(const std::string& from, const std::string& to,
                            const DurableMoveHooks& hooks = {});

// The hidden name a copy is written under before it is renamed into place.
std::string MoveTemporaryName(const std::string& to);

}  // namespace vtx::fs
