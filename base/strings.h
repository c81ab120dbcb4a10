// Small text helpers shared by both programs: paths, versions and the MAP parameter.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vtx {

// Joins the non-empty parts so that exactly one separator stands between neighbours.
std::string JoinPathWith(char separator, std::initializer_list<std::string_view> parts);
inline std::string JoinPath(std::initializer_list<std::string_view> parts) {
  return JoinPathWith('/', parts);
}

// Compares the "major.minor" heads of two four-part version texts without regard to case.
bool SameMajorMinor(std::string_view a, std::string_view b);

// Compares up to four dot-separated numbers: the difference of the first pair that differs.
int CompareVersions(std::string_view a, std::string_view b);

std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool SameTextNoCase(std::string_view a, std::string_view b);
std::string Trim(std::string_view text);

struct MapParameter {
  std::string drive;  // "X:"
  std::string remote;
  std::string user;
  std::string password;
};

// Splits "x:<sep><remote>[;user[;password]]". Raises EParseError.
MapParameter ParseMapParameter(std::string_view text);

}  // namespace vtx
