// The system's message texts carry placeholders in the classic form: %S or %s for a text,
// %D or %d for a whole number, %G or %g for a number with a fraction, %x (with an optional
// width such as %.8x) for hexadecimal, and %% for a percent sign.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace vtx {

class FormatArg {
 public:
  FormatArg(std::string_view v) : value_(std::string(v)) {}
  FormatArg(const std::string& v) : value_(v) {}
  FormatArg(const char* v) : value_(std::string(v)) {}
  FormatArg(int v) : value_(int64_t{v}) {}
  FormatArg(unsigned v) : value_(int64_t{v}) {}
  FormatArg(long v) : value_(int64_t{v}) {}
  FormatArg(long long v) : value_(int64_t{v}) {}
  FormatArg(unsigned long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned long long v) : value_(static_cast<int64_t>(v)) {}
  FormatArg(double v) : value_(v) {}

  std::string AsText() const;
  int64_t AsInteger() const;
  double AsNumber() const;

 private:
  std::variant<std::string, int64_t, double> value_;
};

// Fills the placeholders in order. A placeholder without an argument stays as it is written.
std::string FormatText(std::string_view pattern, std::initializer_list<FormatArg> args);

}  // namespace vtx
