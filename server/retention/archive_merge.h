// Consolidation of two archives of one task: the newer archive's complete state is written
// under the older archive's name, so that the newer one can go. The older archive is never
// edited in place: the merged archive is built beside it under a name that no archive mask
// matches, made durable, and only then renamed over it; a crash at any point leaves every
// backup restorable.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vtx {

// Ends the merged archive while it is being built; no archive mask ends this way.
inline constexpr char kMergeSuffix[] = ".scalanie";

// The points of a merge at which a crash leaves a different store behind.
enum class MergePhase {
  kBeforeRename,  // the merged archive lies complete and flushed beside the older one
  kAfterRename,   // it has replaced the older one; the folder is not flushed yet
  kBeforeDelete,  // the folder is flushed; the newer archive is still there
};
using MergePhaseHook = std::function<void(MergePhase phase, const std::string& target)>;

struct MergeOptions {
  std::function<void()> check_cancel = {};  // raises to stop; called between entries
  MergePhaseHook at_phase = {};
};

// Merges `source` (the newer archive) into `target` (the older one it depends on): target keeps
// its entries whose paths are blind in source and gets every entry of source that has data,
// copied as stored. The consolidation mark is set. Answers how many entries came from source.
// Source is left in place for the caller to delete. Merging again after a crash that came
// before that deletion gives the same archive once more: target then holds every entry of
// source with data, and the entries that source has blind.
int64_t MergeArchives(const std::string& source, const std::string& target,
                      const MergeOptions& options);

// Removes what an interrupted merge left in the folder; answers the paths removed.
std::vector<std::string> RemoveMergeLeftovers(const std::string& folder);

}  // namespace vtx
