#include "server/model/sorted_string_list.h"

#include <algorithm>

#include "server/model/task_names.h"

namespace vtx {

int TSortedStringList::Compare(std::string_view a, std::string_view b) const {
  int order = CompareNames(a, b);
  if (order != 0 || !case_sensitive_) return order;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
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
