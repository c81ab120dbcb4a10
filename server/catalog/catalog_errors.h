// Failures of the catalog: the access objects raise EVTXDataBase and EVTXDBAbstractionLayer,
// the log writer EVTXLogException, and the database engine EDBEngineError with its result code.
#pragma once

#include <string>

#include "base/errors.h"

namespace vtx {

class EVTXDataBase : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

class EVTXDBAbstractionLayer : public EVTXDataBase {
 public:
  using EVTXDataBase::EVTXDataBase;
};

class EVTXLogException : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

// An error the database engine reported; `Code` is the engine's extended result code.
class EDBEngineError : public EVTXDataBase {
 public:
  EDBEngineError(int code, const std::string& text) : EVTXDataBase(text), code_(code) {}
  int Code() const noexcept { return code_; }
  // The primary result code (the low byte): busy, corrupt, not a database and the like.
  int PrimaryCode() const noexcept { return code_ & 0xFF; }

 private:
  int code_;
};

}  // namespace vtx
