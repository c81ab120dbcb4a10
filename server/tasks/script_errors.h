// Failures of the server script and its engine.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace vtx {

// Failures reported through the scripting interfaces, with their status code (a negative
// status of the interface, or a small error number).
class EOleException : public EVTXBase {
 public:
  EOleException(int32_t code, const std::string& text) : EVTXBase(text), code_(code) {}
  int32_t ErrorCode() const noexcept { return code_; }

 private:
  int32_t code_;
};

// An error of the server script, with where it was found: the line counted from 1 in the
// script text as the engine got it, and the column (0 where the engine knows none).
class EActiveScriptError : public EOleException {
 public:
  EActiveScriptError(int32_t code, const std::string& text, int line, int column)
      : EOleException(code, text), line_(line), column_(column) {}
  int Line() const noexcept { return line_; }
  int Column() const noexcept { return column_; }

 private:
  int line_;
  int column_;
};

}  // namespace vtx
