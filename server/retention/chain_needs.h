// Which older archives of a task each archive still needs: a blind entry takes its content
// from the nearest older archive that holds the same path with data, as a restore finds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtx {

struct ArchiveNeeds {
  std::vector<size_t> needs;      // indices of the older archives it takes content from
  int64_t blind = 0;              // its blind entries
  int64_t without_source = 0;     // blind entries that no older archive gives
  std::vector<size_t> needed_by;  // indices of the newer archives that take content from it
};

// The archives given oldest first (one task's, as the store orders them). An archive that
// cannot be read raises the reader's error.
std::vector<ArchiveNeeds> ChainNeeds(const std::vector<std::string>& archives_oldest_first);

}  // namespace vtx
