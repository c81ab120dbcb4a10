/*
 * Keeps a locked set of station names that ignores case, and lets a log level decide whether a
 * name enters or leaves it.
 */
#include "server/catalog/warning_list.h"

#include <algorithm>

#include "server/model/task_names.h"

namespace vtx {

bool TWarList::NoCaseLess::operator()(std::string_view a, std::string_view b) const {
  return UpperName(a) < UpperName(b);
}

void TWarList::Add(std::string_view station) {
  std::lock_guard guard(lock_);
  // A name already present in another case keeps its first spelling.
  names_.emplace(station);
}

void TWarList::Remove(std::string_view station) {
  std::lock_guard guard(lock_);
  auto it = names_.find(station);
  if (it != names_.end()) names_.erase(it);
}

bool TWarList::Contains(std::string_view station) const {
  std::lock_guard guard(lock_);
  return names_.find(station) != names_.end();
}

std::vector<std::string> TWarList::Names() const {
  std::lock_guard guard(lock_);
  return {names_.begin(), names_.end()};
}

// Takes no lock itself: Add and Remove do, and std::mutex cannot be locked twice by one thread.
void TWarList::Note(std::string_view station, int level) {
  if (level <= 2000)
    Remove(station);
  else
    Add(station);
}

}  // namespace vtx
