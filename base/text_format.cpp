/*
 * Writes numbers without regard to the locale and fills message patterns from typed arguments.
 * FormatText walks the pattern once, takes the arguments in order and asks each FormatArg for the
 * form its placeholder needs. The digits of fractions come from std::to_chars, whose decimal sign
 * is always '.'.
 */
#include "base/text_format.h"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <vector>

namespace vtx {
namespace {

constexpr int kLowestPlainExponent = -4;
constexpr int kFirstScientificExponent = 16;

}  // namespace

// The scientific form comes first because its exponent decides the notation: 0.1 gives "1e-01",
// exponent -1, and is written again as "0.1", while 1e16 reaches the limit and stays "1e+16".
std::string ShortestNumberText(double value) {
  char buffer[64];
  auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, done.ptr);
  auto e = scientific.find('e');
  if (e == std::string::npos) return scientific;  // inf, nan
  int exponent = std::atoi(scientific.c_str() + e + 1);
  if (exponent < kLowestPlainExponent || exponent >= kFirstScientificExponent) return scientific;
  done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, done.ptr);
}

std::string FixedNumberText(double value, int decimals) {
  // Enough room for the largest double written in full with the decimals asked for.
  std::string text(400 + static_cast<size_t>(decimals < 0 ? 0 : decimals), '\0');
  auto done = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed,
                            decimals < 0 ? 0 : decimals);
  // Cuts the unused zero bytes after the last character written.
  text.resize(done.ptr - text.data());
  return text;
}

// Accepts every stored type, so %s also works for numbers.
std::string FormatArg::AsText() const {
  if (auto s = std::get_if<std::string>(&value_)) return *s;
  if (auto i = std::get_if<int64_t>(&value_)) return std::to_string(*i);
  return ShortestNumberText(std::get<double>(value_));
}

// A fraction is cut towards zero, 2.9 to 2, and a text gives 0 without being parsed. A double must
// lie within the int64_t range for the cast to be defined.
int64_t FormatArg::AsInteger() const {
  if (auto i = std::get_if<int64_t>(&value_)) return *i;
  if (auto d = std::get_if<double>(&value_)) return static_cast<int64_t>(*d);
  return 0;
}

double FormatArg::AsNumber() const {
  if (auto d = std::get_if<double>(&value_)) return *d;
  if (auto i = std::get_if<int64_t>(&value_)) return static_cast<double>(*i);
  return 0.0;
}

std::string FormatText(std::string_view pattern, std::initializer_list<FormatArg> args) {
  std::vector<const FormatArg*> queue;
  for (const auto& a : args) queue.push_back(&a);
  size_t next = 0;
  std::string out;
  out.reserve(pattern.size() + 32);
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    // A '%' as the last character has nothing to introduce and is copied.
    if (c != '%' || i + 1 >= pattern.size()) {
      out += c;
      continue;
    }
    if (pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    int precision = -1;
    if (pattern[j] == '.') {
      size_t k = j + 1;
      int value = 0;
      while (k < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[k])))
        value = value * 10 + (pattern[k++] - '0');
      // A dot without digits is no precision. Only the '%' is written here; the loop then copies
      // the rest as plain text, so "%.s" comes out unchanged.
      if (k == j + 1) {
        out += c;
        continue;
      }
      precision = value;
      j = k;
    }
    // The pattern ended after the digits, as in "%.2", so the remainder is kept as written.
    if (j >= pattern.size()) {
      out.append(pattern.substr(i));
      break;
    }
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(pattern[j])));
    // An unknown letter is copied without using up an argument, which stays for the next valid
    // placeholder.
    if (std::string_view("sdgfx").find(type) == std::string_view::npos || next >= queue.size()) {
      out.append(pattern.substr(i, j - i + 1));
      i = j;
      continue;
    }
    const FormatArg& arg = *queue[next++];
    switch (type) {
      case 's':
        out += arg.AsText();
        break;
      case 'd':
        out += std::to_string(arg.AsInteger());
        break;
      case 'g':
        out += ShortestNumberText(arg.AsNumber());
        break;
      case 'f':
        // %f has two decimals unless told otherwise. Only %f and %x look at the precision.
        out += FixedNumberText(arg.AsNumber(), precision < 0 ? 2 : precision);
        break;
      case 'x': {
        char digits[16];
        // Keeps the low 32 bits, so -1 prints as "ffffffff" and eight digits are the most there
        // can be.
        auto done = std::to_chars(digits, digits + sizeof digits,
                                  static_cast<uint32_t>(arg.AsInteger()), 16);
        std::string hex(digits, done.ptr);
        // The precision is a minimum width: 5 with %.8x becomes "00000005", and longer values are
        // not cut.
        if (precision > 0 && static_cast<int>(hex.size()) < precision)
          hex.insert(0, precision - hex.size(), '0');
        out += hex;
        break;
      }
    }
    // Moves to the type letter; the loop's own step then passes it.
    i = j;
  }
  return out;
}

}  // namespace vtx
