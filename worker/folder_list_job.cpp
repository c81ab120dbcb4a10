#include "worker/folder_list_job.h"

#include "common/archive/folder_listing.h"
#include "common/packets/packet_kinds.h"
#include "platform/system.h"
#include "worker/command_runner.h"
#include "worker/connection_jobs.h"
#include "worker/session.h"

namespace vtx::worker {
namespace {

// Windows stopped expanding at this length; a longer request lists what it names unexpanded.
constexpr size_t kLongestExpansion = 32766;

bool AsksForDrives(const std::string& folder) {
  return folder.empty() || folder == "\\";
}

}  // namespace

std::string ExpandEnvironmentText(std::string_view text, const EnvironmentLookup& lookup) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t open = text.find('%', at);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    std::string name(text.substr(open + 1, close - open - 1));
    std::optional<std::string> value = name.empty() ? std::nullopt : lookup(name);
    if (value) {
      out += *value;
      at = close + 1;
    } else {
      out += '%';  // the closing sign may open the next name
      at = open + 1;
    }
  }
  out.append(text.substr(at));
  return out.size() > kLongestExpansion ? std::string(text) : out;
}

std::string ListingFor(const std::string& requested) {
  return FolderListingText(ExpandEnvironmentText(requested, EnvironmentValue));
}

void FolderListJob(TClientTask& session, const TKtPacket& packet, std::stop_token stop) {
  const std::string folder = ReadFatListRequest(packet).folder;
  if (AsksForDrives(folder)) {
    // Mounted shares show among the root's folders only once they are mounted.
    SessionCommandSink sink(session);
    CommandRunner runner(session.Services().mounter, session.Mappings(), sink, stop);
    runner.MapDrives(session.CommandText());
  }
  session.Client().SendPacket(BuildFatListAnswer({ListingFor(folder)}));
}

}  // namespace vtx::worker
