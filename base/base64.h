// Base64 with the standard alphabet and "=" padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vtx {

std::string Base64Encode(std::string_view bytes);
// Characters outside the alphabet (line breaks, blanks) are skipped; a text whose length
// does not fit the padding rules gives nothing.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace vtx
