// Names of stations, tasks and templates: how they compare, sort and are cleaned.
// Names are UTF-8; the Polish letters take part in case folding and in the sort order.
#pragma once

#include <string>
#include <string_view>

namespace vtx {

// Upper case of a name: ASCII letters and the Polish letters.
std::string UpperName(std::string_view name);

// Equal without regard to case.
bool SameName(std::string_view a, std::string_view b);

// Order of names in lists: without regard to case, in Polish alphabetical order (A, Ą, B, C,
// Ć, …), signs before digits before letters. Negative, 0 or positive.
int CompareNames(std::string_view a, std::string_view b);

// The name without the default-task marker "<DOMYŚLNE>" (every occurrence).
std::string StripDefaultMarker(std::string_view name);
bool HasDefaultMarker(std::string_view name);

// A station name, as a worker registers it and as an administrator types it: 1 … 63
// characters of letters (Polish ones too, either case), digits, "_", "-" and ".", beginning
// with a letter, a digit or "_", without "..". The name is a catalog key, the name of the
// station's folder in the store and a word of command lines: a leading "." would make it a
// settings template and a leading "-" an option.
bool IsValidStationName(std::string_view name);

// A task name: not empty, at most 64 bytes, made of letters (Polish ones too), digits, "_"
// and "-". Task names become parts of archive file names, so nothing else may pass.
bool IsValidTaskName(std::string_view name);

// What the task name dialog makes of the typed text: upper case, without the default marker,
// and without any character a task name may not hold; at most 25 characters.
std::string CleanTaskName(std::string_view text);

// A template name as the template list stores it: upper case, without blanks, full stops,
// double quotes and the characters ! / ' [ ] ( ) { } + = - , ?, at most 15 characters.
std::string CleanTemplateName(std::string_view text);

}  // namespace vtx
