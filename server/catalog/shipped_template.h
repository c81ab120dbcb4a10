// The event template of the server script that ships with the program, built into it, for when
// the server's home has no "Scripts" folder of its own.
#pragma once

#include <string_view>

namespace vtx {

std::string_view ShippedScriptTemplate();

}  // namespace vtx
