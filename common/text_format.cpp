/*
 * Fills message patterns from a list of typed arguments. FormatText scans the pattern once,
 * copying plain text and taking the next argument for each placeholder it recognises. The
 * placeholder's letter, not the argument's type, picks the conversion, so any argument can meet
 * any letter without an error.
 */
#include "common/text_format.h"

#include <fmt/format.h>

#include <cctype>
#include <vector>

namespace vtx {

std::string FormatArg::AsText() const {
  if (auto s = std::get_if<std::string>(&value_)) return *s;
  if (auto i = std::get_if<int64_t>(&value_)) return std::to_string(*i);
  // The "{}" format gives the shortest text that reads back as the same double, so 2.5 becomes
  // "2.5".
  return fmt::format("{}", std::get<double>(value_));
}

int64_t FormatArg::AsInteger() const {
  if (auto i = std::get_if<int64_t>(&value_)) return *i;
  // The fraction is cut off towards zero: 2.9 gives 2 and -2.9 gives -2. A text argument is not
  // parsed and counts as 0.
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
    // A lone percent sign at the very end is plain text.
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
      // "%." without digits is no placeholder: only the percent sign is copied here, and the dot
      // and what follows go through the loop as ordinary text.
      if (k == j + 1) {
        out += c;
        continue;
      }
      precision = value;
      j = k;
    }
    // The pattern ended inside a placeholder, as in "%.8", so the rest is kept as written.
    if (j >= pattern.size()) {
      out.append(pattern.substr(i));
      break;
    }
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(pattern[j])));
    // An unknown letter uses up no argument. In "%5d" the letter is '5', so "%5" is copied and the
    // 'd' follows as plain text.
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
        out += fmt::format("{}", arg.AsNumber());
        break;
      case 'f':
        // Without a precision two decimals are written, so 3.14159 becomes "3.14".
        out += fmt::format("{:.{}f}", arg.AsNumber(), precision < 0 ? 2 : precision);
        break;
      case 'x': {
        // Only the low 32 bits are shown, so -1 gives "ffffffff". With "%.8x", 255 gives "ff" and
        // is then padded with six zeros to "000000ff".
        std::string hex = fmt::format("{:x}", static_cast<uint32_t>(arg.AsInteger()));
        if (precision > 0 && static_cast<int>(hex.size()) < precision)
          hex.insert(0, precision - hex.size(), '0');
        out += hex;
        break;
      }
    }
    i = j;
  }
  return out;
}

}  // namespace vtx
