// Checks of what a worker tells about itself at registration. The station name becomes a
// catalog key and the name of the station's folder in the store, so it must be usable as one.
#pragma once

#include <string>
#include <string_view>

namespace vtx {

inline constexpr size_t kMaxRegistrationText = 255;  // characters of each registration text
inline constexpr size_t kMaxStationName = 63;        // characters

// The text cut to at most `characters` UTF-8 characters (never inside a character).
std::string CutCharacters(std::string_view text, size_t characters);
size_t CharacterCount(std::string_view text);

// Raises EVTXBase with the registration failure for an empty IP address (WPC01), an empty
// name (WPC02), a name of 64 characters or more (WPC03), and a name that cannot be a folder
// name or would pass for a settings template (WPC06: "/", "\", a control character, "..",
// or a leading ".").
void CheckPeerIdentity(std::string_view ip, std::string_view name);

}  // namespace vtx
