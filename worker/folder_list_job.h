// The folder listing the server's browser asks for (qpiFatList).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/packets/packet.h"

namespace vtx::worker {

class TClientTask;

using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Replaces every %NAME% whose variable is set; an unknown or unclosed one stays as written.
std::string ExpandEnvironmentText(std::string_view text, const EnvironmentLookup& lookup);

// The listing text for a requested folder: "%VAR%" expanded from this process's environment.
std::string ListingFor(const std::string& requested);

void FolderListJob(TClientTask& session, const TKtPacket& packet, std::stop_token stop);

}  // namespace vtx::worker
