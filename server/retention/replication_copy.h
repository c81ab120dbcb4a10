// The copy step of folder replication: whether a replica differs from its archive, and the
// copy that replaces a replica only once the new one is whole on the disk.
#pragma once

#include <functional>
#include <string>

namespace vtx {

// Different: the sizes differ, or the first or the last min(8192, size) bytes differ. Two
// empty files are equal. A target that cannot be read counts as different.
bool ReplicaDiffers(const std::string& source, const std::string& target);

// Copies the source into a hidden temporary file beside the target in blocks of at most
// 61440 bytes (`before_block` runs before each and may raise to stop), flushes it, gives it
// the source's modification time and renames it over the target, so that the old replica
// stays whole until the new one is; the temporary file goes whatever happens. Raises EOSError.
void CopyReplica(const std::string& source, const std::string& target,
                 const std::function<void()>& before_block);

// The temporary name of a copy in progress; it never matches an archive mask.
std::string ReplicaTemporaryName(const std::string& target);

}  // namespace vtx
