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

// A number in the fewest digits that read back as the same value, in plain notation unless
// its exponent lies below -4 or reaches 16 ("0.1", "1000000000000000", "1e+16").
std::string ShortestNumberText(double value);

// A number with a fixed count of decimals, rounded as exactly as the value allows ("2.68").
std::string FixedNumberText(double value, int decimals);

// Fills the placeholders in order. A placeholder without an argument stays as it is written.
std::string FormatText(std::string_view pattern, std::initializer_list<FormatArg> args);

}  // namespace vtx
