// A sorted list of texts without duplicates, in the order people expect of names: without
// regard to case (the Polish letters included) unless the list is case-sensitive, Polish
// alphabetical order. It holds the masks of a restore.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtx {

class TSortedStringList {
 public:
  explicit TSortedStringList(bool case_sensitive = false) : case_sensitive_(case_sensitive) {}

  // Puts the text at its place; false (nothing added) when an equal text is there.
  bool Add(std::string text);
  bool Contains(std::string_view text) const;
  const std::vector<std::string>& Items() const { return items_; }
  size_t Count() const { return items_.size(); }

 private:
  int Compare(std::string_view a, std::string_view b) const;
  std::vector<std::string>::const_iterator Find(std::string_view text) const;

  bool case_sensitive_;
  std::vector<std::string> items_;
};

}  // namespace vtx
