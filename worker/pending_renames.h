// Files restored beside a file that was in use (NAME.vtr) wait in a list in the worker's home
// until the worker starts again, when nothing of the old program or lock is left to break.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vtx::worker {

inline constexpr char kPendingRenamesFile[] = "VTXWorker.vtr-list";
inline constexpr char kBesideSuffix[] = ".vtr";

using PendingLog = std::function<void(int32_t level, const std::string& text)>;

// The targets waiting for their ".vtr" file, in the order they were added.
std::vector<std::string> ReadPendingRenames(const std::string& list_path);
// Adds `target` (once); false when the list cannot be written.
bool AddPendingRename(const std::string& list_path, const std::string& target);
// Renames every target's ".vtr" file over the target. An entry that cannot be applied is
// logged and kept for the next start; one whose ".vtr" file is gone is logged and dropped.
void ApplyPendingRenames(const std::string& list_path, const PendingLog& log);

}  // namespace vtx::worker
