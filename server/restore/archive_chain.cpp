#include "server/restore/archive_chain.h"

#include <algorithm>
#include <exception>

#include "base/strings.h"
#include "common/archive/archive_store.h"
#include "server/model/task_terms.h"

namespace vtx {

std::vector<RestoreArchive> LoadArchiveList(const std::vector<std::string>& folders) {
  std::vector<std::string> paths;
  for (const std::string& folder : folders) {
    try {
      ListArchives(folder, ArchiveMask("*"), &paths, true);
    } catch (const std::exception&) {
      // An unreadable folder adds no rows; the others still count.
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<RestoreArchive> list;
  list.reserve(paths.size());
  for (std::string& path : paths) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    list.push_back({std::move(path), TaskNameFromArchive(name), ArchiveTimeFromName(name)});
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  return list;
}

std::vector<RestoreArchive> ArchiveChain(const std::vector<RestoreArchive>& list, size_t chosen) {
  std::vector<RestoreArchive> chain;
  if (chosen >= list.size()) return chain;
  const std::string& task = list[chosen].task;
  for (size_t i = chosen + 1; i-- > 0;)
    if (SameTextNoCase(list[i].task, task)) chain.push_back(list[i]);
  return chain;
}

}  // namespace vtx
