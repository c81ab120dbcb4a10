// Checks of a station's name, as a worker tells it at registration and as an administrator
// types it. The name becomes a catalog key and the name of the station's folder in the store,
// so it must be usable as one.
#pragma once

#include <string>
#include <string_view>

#include "server/model/task_model.h"

namespace vtx {

inline constexpr size_t kMaxRegistrationText = 255;  // characters of each registration text
inline constexpr size_t kMaxStationName = MaxStationNameLength;

// The text cut to at most `characters` UTF-8 characters (never inside a character).
std::string CutCharacters(std::string_view text, size_t characters);
size_t CharacterCount(std::string_view text);

// Raises EVTXBase for an empty name (WPC02), a name of 64 characters or more (WPC03), and a
// name outside the station name rule (WPC06; IsValidStationName).
void CheckStationName(std::string_view name);

// The registration check: an empty IP address (WPC01), then the name as CheckStationName.
void CheckPeerIdentity(std::string_view ip, std::string_view name);

}  // namespace vtx
