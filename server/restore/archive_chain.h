// A station's archives as restore sees them, and the chain of archives that one backup needs:
// the chosen archive and the older archives of its task that its blind entries point to.
#pragma once

#include <string>
#include <vector>

#include "base/date_time.h"

namespace vtx {

struct RestoreArchive {
  std::string path;
  std::string task;    // the name between the parentheses of the file name
  TDateTime time = 0;  // the creation time the file name holds
};

// The archives in the folders that pass the quick check, ordered by their time (then path):
// a task whose archives lie in several folders still forms one chain in time order. A folder
// that cannot be read adds nothing.
std::vector<RestoreArchive> LoadArchiveList(const std::vector<std::string>& folders);

// The chain of list[chosen]: it first, then each older archive of the same task (names
// compared without regard to case), nearest first.
std::vector<RestoreArchive> ArchiveChain(const std::vector<RestoreArchive>& list, size_t chosen);

// The index of the task's archive named `archive` (its file name or its full path), or of the
// task's newest when `archive` is empty. Raises EVTXException when the task has none such.
size_t FindTaskArchive(const std::vector<RestoreArchive>& list, const std::string& task,
                       const std::string& archive);

}  // namespace vtx
