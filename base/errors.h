// The exception families of the system. Each family carries a Polish message; EVTXException
// also carries a numeric code whose values belong to the raising module.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vtx {

// Message levels: of qpiMessage, of a log event, and the Code of EVTXException.
inline constexpr int32_t kLevelInformation = 2000;
inline constexpr int32_t kLevelWarning = 3000;
inline constexpr int32_t kLevelError = 5000;

// The plain base of every failure the system raises on purpose.
class EVTXBase : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EVTXException : public EVTXBase {
 public:
  EVTXException(int32_t code, const std::string& text) : EVTXBase(text), code_(code) {}
  int32_t Code() const noexcept { return code_; }

 private:
  int32_t code_;
};

#define VTX_DECLARE_ERROR(Name, Parent) \
  class Name : public Parent {          \
   public:                              \
    using Parent::Parent;               \
  }

VTX_DECLARE_ERROR(EParseError, EVTXBase);
VTX_DECLARE_ERROR(EVTXIvalidArgument, EVTXBase);

// Failures of the operating system: the message ends with the system's reason.
class EOSError : public EVTXBase {
 public:
  EOSError(int error, const std::string& text) : EVTXBase(text), error_(error) {}
  int Error() const noexcept { return error_; }

 private:
  int error_;
};
VTX_DECLARE_ERROR(EInOutError, EOSError);
VTX_DECLARE_ERROR(EFCreateError, EOSError);
VTX_DECLARE_ERROR(EFOpenError, EOSError);
VTX_DECLARE_ERROR(EStreamError, EOSError);

class EVTXNotFound : public EVTXBase {
 public:
  EVTXNotFound() : EVTXBase("Brak określonego zadania.") {}
};

class EVTXExceptionBreak : public EVTXBase {
 public:
  EVTXExceptionBreak() : EVTXBase("Anulowano.") {}
  using EVTXBase::EVTXBase;
};

#undef VTX_DECLARE_ERROR

// The system's text for an errno value, in the locale's language.
std::string SystemErrorText(int error);

// Raises EOSError with "<text> Powód: <system reason>" for the given errno.
[[noreturn]] void RaiseOSError(int error, const std::string& text);

}  // namespace vtx
