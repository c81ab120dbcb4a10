// Reading a secret from standard input: from a terminal with the echo switched off for the
// time of the reading, otherwise the first line of whatever feeds the input.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vtx {

bool StandardInputIsTerminal();

// One line of standard input without its line end; nothing at the end of the input. On a
// terminal the prompt goes to standard error and the typed characters are not shown.
std::optional<std::string> ReadSecretLine(std::string_view prompt);

}  // namespace vtx
