/*
 * Gathers archives from several folders into one list, oldest first, and works on it by position.
 * FindTaskArchive turns a task and an optional archive name into a position, and ArchiveChain
 * collects that task's archives from a position back to the start. Both rely on the order
 * LoadArchiveList gives.
 */
#include "server/restore/archive_chain.h"

#include <algorithm>
#include <exception>

#include "base/errors.h"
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
  // unique drops only adjacent duplicates, so the paths must be sorted first.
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
  // Counts down from `chosen` to 0 without the unsigned index passing below zero. For tasks A, B,
  // A, A and chosen 2 the chain is entries 2 and 0, newest first.
  for (size_t i = chosen + 1; i-- > 0;)
    if (SameTextNoCase(list[i].task, task)) chain.push_back(list[i]);
  return chain;
}

size_t FindTaskArchive(const std::vector<RestoreArchive>& list, const std::string& task,
                       const std::string& archive) {
  size_t chosen = list.size();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!SameTextNoCase(list[i].task, task)) continue;
    const std::string& path = list[i].path;
    // Later matches overwrite earlier ones, so an empty `archive` yields the task's newest.
    // Without a slash, npos + 1 wraps to 0 and the whole path is compared.
    if (archive.empty() || path == archive || path.substr(path.find_last_of('/') + 1) == archive)
      chosen = i;
  }
  if (chosen == list.size())
    throw EVTXException(0, archive.empty()
                               ? "Zadanie " + task + " nie ma żadnego archiwum."
                               : "Nie znaleziono archiwum " + archive + " zadania " + task + ".");
  return chosen;
}

}  // namespace vtx
