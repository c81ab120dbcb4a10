// Texts for people: sizes, durations and the Polish words for a number of files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vtx {

// "1.5 KB", "2.00 GB", or "1023 B" below one kibibyte.
std::string SizeText(int decimals, int64_t bytes);

// "1d 2g 3m 4s", leaving out zero parts; the default text when all are zero.
// The duration is given in days, as the catalog keeps times.
std::string DurationText(std::string_view default_text, double days);

// "plik", "pliki" or "plików" for the number.
std::string_view FileCountWord(int64_t n);

}  // namespace vtx
