// Which paths a worker may have the server write: only archives of its own station, in the
// station's folder under one of the store roots of the station's tasks. A worker names the
// archive file in every data packet, so this check stands between the network and the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtx {

class IServerSettings;
class IStationSettings;

// "(" task ")" YYYYMMDD "vtx" HHNNSSZZZ ".zip", the task a valid task name; the letters of
// "vtx" and ".zip" without regard to case.
bool IsArchiveFileName(std::string_view file_name);

// The path is an archive name directly inside JoinPath(root, station + ".VTF") for one of the
// roots, each root taken in its canonical form (CanonicalStoreRoot). The station folder's name
// is compared without regard to case (a station is the same station however its name is
// spelt); the root as the file system compares paths, exactly. Paths with "." or ".." parts,
// empty parts or no leading "/" never pass. A job checks the path it chooses by this same
// rule, so that no worker writes an archive that its end would refuse.
bool IsStationArchivePath(std::string_view path, std::string_view station,
                          const std::vector<std::string>& roots);

// The store roots of the selected station in their canonical form: each task's
// DestationFolder, or the server's store path for tasks without one (left out when that is
// empty or not absolute). No duplicates.
std::vector<std::string> StationStoreRoots(IStationSettings& stations, IServerSettings& server);

}  // namespace vtx
