#include "server/model/sorted_string_list.h"

#include <algorithm>

#include "server/model/task_names.h"

namespace vtx {

// CompareNames orders without regard to case and breaks ties by the bytes: that tie-break is
// the case-sensitive list's order, and folding first makes the other list's equal texts equal.
int TSortedStringList::Compare(std::string_view a, std::string_view b) const {
  return case_sensitive_ ? CompareNames(a, b) : CompareNames(UpperName(a), UpperName(b));
}

std::vector<std::string>::const_iterator TSortedStringList::Find(std::string_view text) const {
  return std::lower_bound(items_.begin(), items_.end(), text,
                          [this](const std::string& item, std::string_view wanted) {
                            return Compare(item, wanted) < 0;
                          });
}

bool TSortedStringList::Add(std::string text) {
  auto at = Find(text);
  if (at != items_.end() && Compare(*at, text) == 0) return false;
  items_.insert(at, std::move(text));
  return true;
}

bool TSortedStringList::Contains(std::string_view text) const {
  auto at = Find(text);
  return at != items_.end() && Compare(*at, text) == 0;
}

}  // namespace vtx
