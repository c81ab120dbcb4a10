#include "server/retention/chain_needs.h"

#include <algorithm>
#include <map>
#include <set>

#include "common/archive/zip_reader.h"

namespace vtx {

std::vector<ArchiveNeeds> ChainNeeds(const std::vector<std::string>& archives_oldest_first) {
  std::vector<ArchiveNeeds> out(archives_oldest_first.size());
  std::map<std::string, size_t, std::less<>> holder;  // path -> newest archive with its data
  for (size_t i = 0; i < archives_oldest_first.size(); ++i) {
    std::set<size_t> needs;
    std::vector<std::string> stored;
    ZipReader::WalkDirectory(archives_oldest_first[i],
                             [&](const ZipEntry& e, std::string_view name) {
                               if (!e.IsBlind()) {
                                 stored.emplace_back(name);
                                 return;
                               }
                               ++out[i].blind;
                               auto it = holder.find(name);
                               if (it == holder.end())
                                 ++out[i].without_source;
                               else
                                 needs.insert(it->second);
                             });
    for (std::string& path : stored) holder[std::move(path)] = i;
    out[i].needs.assign(needs.begin(), needs.end());
    for (size_t older : needs) out[older].needed_by.push_back(i);
  }
  return out;
}

}  // namespace vtx
