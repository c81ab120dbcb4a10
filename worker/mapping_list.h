// The drive mappings the worker knows in this run: the lines of [Mappings] in its settings file
// and the "AUTO" commands of the server. A mapping that succeeded carries a ";" in front, so it
// is not tried again until the server's command list changes (which empties the list). The
// marks live in memory only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace vtx::worker {

inline constexpr char kMappedMark = ';';

class MappingList {
 public:
  void Reset(std::vector<std::string> entries);
  void Clear();
  std::vector<std::string> Entries() const;

  // Adds each entry that does not occur (without regard to case) inside a known entry.
  void AddNew(const std::vector<std::string>& entries);
  // The entries not yet mapped in this run.
  std::vector<std::string> Pending() const;
  // Puts the mark in front of the entry, if it is still in the list.
  void MarkMapped(const std::string& entry);

 private:
  mutable std::mutex lock_;
  std::vector<std::string> entries_;
};

}  // namespace vtx::worker
