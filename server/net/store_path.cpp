/*
 * Decides whether a path named by a worker is an archive of its station. StationStoreRoots gathers
 * the roots from the tasks; IsStationArchivePath takes the path apart from the right (file name,
 * station folder, parent) and accepts it only if each part matches. The path is judged as text:
 * spellings such as ".." or a doubled slash are refused rather than resolved.
 */
#include "server/net/store_path.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "common/archive/archive_store.h"
#include "server/catalog/server_settings.h"
#include "server/catalog/station_settings.h"
#include "server/catalog/store_root.h"
#include "server/model/task_names.h"

namespace vtx {
namespace {

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// No "." or ".." part, no empty part, absolute.
bool IsPlainAbsolutePath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  // System calls take a path only up to its first NUL, so the rest would be checked but not used.
  if (path.find('\0') != std::string_view::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool IsArchiveFileName(std::string_view name) {
  // "(" task ")" + 8 digits + "vtx" + 9 digits + ".zip"
  constexpr size_t kTail = 8 + 3 + 9 + 4;
  if (name.size() < 2 + kTail || name.front() != '(') return false;
  size_t close = name.find(')');
  // "(D)20240517vtx134520123.zip" has 27 characters and `close` is 2, which leaves exactly 24. The
  // exact length also keeps the fixed offsets below in range.
  if (close == std::string_view::npos || name.size() - close - 1 != kTail) return false;
  if (!IsValidTaskName(name.substr(1, close - 1))) return false;
  std::string_view tail = name.substr(close + 1);
  return AllDigits(tail.substr(0, 8)) && SameTextNoCase(tail.substr(8, 3), "vtx") &&
         AllDigits(tail.substr(11, 9)) && SameTextNoCase(tail.substr(20, 4), ".zip");
}

bool IsStationArchivePath(std::string_view path, std::string_view station,
                          const std::vector<std::string>& roots) {
  if (station.empty() || !IsPlainAbsolutePath(path)) return false;
  size_t slash = path.rfind('/');
  if (!IsArchiveFileName(path.substr(slash + 1))) return false;
  std::string_view folder = path.substr(0, slash);
  size_t folder_slash = folder.rfind('/');
  // For a station folder directly under "/" the slash is kept, so the parent is "/" and not an
  // empty string.
  std::string_view parent = folder.substr(0, folder_slash == 0 ? 1 : folder_slash);
  std::string_view station_folder = folder.substr(folder_slash + 1);
  if (!SameName(station_folder, std::string(station) + std::string(kStationFolderSuffix)))
    return false;
  // A root that CanonicalStoreRoot refuses gives an empty optional, which equals no parent.
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return CanonicalStoreRoot(root) == parent; });
}

std::vector<std::string> StationStoreRoots(IStationSettings& stations, IServerSettings& server) {
  std::vector<std::string> roots;
  // Each root as a job joins its archive paths onto it; one the job refuses holds no archive.
  auto add = [&roots](const std::string& typed) {
    const std::optional<std::string> root = CanonicalStoreRoot(typed);
    if (root && std::find(roots.begin(), roots.end(), *root) == roots.end()) roots.push_back(*root);
  };
  // The server's path is asked for at most once, and only when a task has no folder of its own. A
  // station without tasks gets no roots, so no path passes for it.
  bool needs_store = false;
  for (const TTask& task : stations.LoadTasks()) {
    if (task.DestationFolder.empty())
      needs_store = true;
    else
      add(task.DestationFolder);
  }
  if (needs_store) {
    try {
      add(server.GetDestationFolder());
    } catch (const std::exception&) {
      // No store path set: no archive can lie there.
    }
  }
  return roots;
}

}  // namespace vtx
