/*
 * Builds display text from plain numbers. SizeText picks a unit and hands the scaled value to
 * Fixed, which puts in the locale's decimal sign. DurationText splits whole seconds into parts and
 * falls back to the caller's text when no part is left.
 */
#include "base/human_texts.h"

#include <clocale>
#include <cmath>

#include "base/strings.h"
#include "base/text_format.h"

namespace vtx {
namespace {

std::string Fixed(int decimals, double value, const char* unit) {
  std::string text = FixedNumberText(value, decimals);
  // The decimal sign follows the process's numeric locale, as people read it.
  const char* point = std::localeconv()->decimal_point;
  // The sign may be longer than one byte, hence a replace and not a character swap. With 0
  // decimals there is no '.' to find, so "5 GB" passes unchanged.
  if (point && point[0] && point[0] != '.') {
    if (auto p = text.find('.'); p != std::string::npos) text.replace(p, 1, point);
  }
  return text + unit;
}

}  // namespace

std::string SizeText(int decimals, int64_t bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  double s = static_cast<double>(bytes);
  if (s >= kGiB) return Fixed(decimals, s / kGiB, " GB");
  if (s >= kMiB) return Fixed(decimals, s / kMiB, " MB");
  if (s >= kKiB) return Fixed(decimals, s / kKiB, " KB");
  return std::to_string(bytes) + " B";
}

std::string DurationText(std::string_view default_text, double days) {
  // Written as a negation so that NaN also gets the default text and never reaches llround.
  if (!(days > 0)) return std::string(default_text);
  // Rounded to milliseconds first, so 0.1 + 0.2 days is not one second short.
  int64_t ms = std::llround(days * 86400000.0);
  int64_t total = ms / 1000;
  // 93784 s gives d = 1, h = 26 % 24 = 2, m = 1563 % 60 = 3 and s = 4.
  int64_t d = total / 86400, h = total / 3600 % 24, m = total / 60 % 60, s = total % 60;
  std::string out;
  if (d > 0) out += std::to_string(d) + "d ";
  if (h > 0) out += std::to_string(h) + "g ";
  if (m > 0) out += std::to_string(m) + "m ";
  if (s > 0) out += std::to_string(s) + "s ";
  out = Trim(out);
  return out.empty() ? std::string(default_text) : out;
}

std::string_view FileCountWord(int64_t n) {
  if (n == 1) return "plik";
  if (n >= 2 && n <= 4) return "pliki";
  return "plików";
}

}  // namespace vtx
