/*
 * Joins paths, compares dotted versions, handles letter case and blanks, and splits a drive
 * parameter into its fields. Versions are compared in two ways: SameMajorMinor matches text heads,
 * CompareVersions reads each part as a number. Missing or unreadable version parts become empty
 * heads or zeros, while ParseMapParameter reports a bad drive by throwing. Letter case is changed
 * byte by byte with the C library's functions.
 */
#include "base/strings.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/errors.h"

namespace vtx {

std::string JoinPathWith(char separator, std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // The first non-empty part is taken as it stands, so a leading separator survives and an
    // absolute path stays absolute.
    if (first) {
      out.assign(part);
      first = false;
      continue;
    }
    bool ends = !out.empty() && out.back() == separator;
    bool begins = part.front() == separator;
    // "/a/" and "/b" lose one of their two separators. When just one side has it, as in "b/" and
    // "c", neither branch runs.
    if (ends && begins) {
      part.remove_prefix(1);
    } else if (!ends && !begins) {
      out += separator;
    }
    out.append(part);
  }
  return out;
}

namespace {

std::string_view HeadBeforeSecondDot(std::string_view v) {
  size_t first = v.find('.');
  if (first == std::string_view::npos) return {};
  size_t second = v.find('.', first + 1);
  if (second == std::string_view::npos) return {};
  return v.substr(0, second);
}

int VersionPart(std::string_view v, int index) {
  for (int i = 0; i < index; ++i) {
    size_t dot = v.find('.');
    if (dot == std::string_view::npos) return 0;
    v.remove_prefix(dot + 1);
  }
  v = v.substr(0, v.find('.'));
  int value = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // The whole part must be a number that fits an int: "3b" counts as 0, not 3.
  if (ec != std::errc() || ptr != v.data() + v.size()) return 0;
  return value;
}

}  // namespace

bool SameMajorMinor(std::string_view a, std::string_view b) {
  return SameTextNoCase(HeadBeforeSecondDot(a), HeadBeforeSecondDot(b));
}

int CompareVersions(std::string_view a, std::string_view b) {
  for (int i = 0; i < 4; ++i) {
    int d = VersionPart(a, i) - VersionPart(b, i);
    if (d != 0) return d;
  }
  return 0;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because toupper is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string LowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many bytes from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Strips spaces and all control characters below them, tabs and line breaks included. A text of
// nothing else becomes empty.
std::string Trim(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

MapParameter ParseMapParameter(std::string_view text) {
  if (text.empty()) throw EParseError("Pusty parametr wejściowy");
  std::string head = UpperCase(text.substr(0, 2));
  // The length test guards head[1] when the text has a single character.
  if (head.size() < 2 || head[0] < 'A' || head[0] > 'Z' || head[1] != ':')
    throw EParseError("Niepoprawna litera dysku");
  MapParameter result;
  result.drive = head;
  // The character after the colon is skipped whatever it is. "X:" alone is accepted and leaves the
  // remote empty.
  std::string_view rest = text.size() > 3 ? text.substr(3) : std::string_view{};
  size_t first = rest.find(';');
  // Without a ';' first is npos, so the minimum is 999; a longer remote is cut there without an
  // error.
  result.remote = std::string(rest.substr(0, std::min<size_t>(first, 999)));
  if (first == std::string_view::npos) return result;
  std::string_view after_first = rest.substr(first + 1);
  size_t second = after_first.find(';');
  result.user = std::string(after_first.substr(0, second));
  if (second == std::string_view::npos) return result;
  std::string_view after_second = after_first.substr(second + 1);
  // A third ';' ends the password and the rest is dropped, so no field can contain a ';'.
  result.password = std::string(after_second.substr(0, after_second.find(';')));
  return result;
}

}  // namespace vtx
