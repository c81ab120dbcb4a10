// Comma text: the list form both programs use for paths, masks, command lists and many
// internal lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vtx {

// Joins with commas; a field with a blank, a control character, a comma or a double quote is
// written in double quotes with inner quotes doubled; one empty field alone is written "".
std::string WriteCommaText(const std::vector<std::string>& fields);

// Splits at commas and at characters up to code 32 outside double quotes; a trailing comma
// adds an empty last field; an empty text gives no fields.
std::vector<std::string> ReadCommaText(std::string_view text);

}  // namespace vtx
