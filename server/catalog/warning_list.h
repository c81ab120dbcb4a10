// The stations whose last log event was above the information level. The station view marks
// them; every thread that logs updates the list, so all its operations hold its own lock.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

class TWarList {
 public:
  void Add(std::string_view station);
  void Remove(std::string_view station);
  bool Contains(std::string_view station) const;
  std::vector<std::string> Names() const;  // sorted, without regard to case
  // The log writer's rule: a level of 2000 or lower takes the station off, a higher one on.
  void Note(std::string_view station, int level);

 private:
  struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
  };
  mutable std::mutex lock_;
  std::set<std::string, NoCaseLess> names_;
};

}  // namespace vtx
