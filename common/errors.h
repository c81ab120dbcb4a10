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
VTX_DECLARE_ERROR(EVTXExceptionSkip, EVTXBase);
VTX_DECLARE_ERROR(EVTXInvalidZipFile, EVTXBase);
VTX_DECLARE_ERROR(EVTWStream, EVTXBase);
VTX_DECLARE_ERROR(ELFSException, EVTXBase);
VTX_DECLARE_ERROR(ELFSFileModified, ELFSException);
VTX_DECLARE_ERROR(EVtxFdException, EVTXBase);
VTX_DECLARE_ERROR(ECOWChunk, EVTXBase);
VTX_DECLARE_ERROR(EFileSnapshot, EVTXBase);
VTX_DECLARE_ERROR(EFileSnapshotBusy, EFileSnapshot);
VTX_DECLARE_ERROR(EKTPException, EVTXBase);
VTX_DECLARE_ERROR(EKTPInvalidParameter, EKTPException);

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
VTX_DECLARE_ERROR(ETape, EOSError);
VTX_DECLARE_ERROR(ETapeSeek, ETape);
VTX_DECLARE_ERROR(EVTXTape, ETape);

class EVTXNotFound : public EVTXBase {
 public:
  EVTXNotFound() : EVTXBase("Brak określonego zadania.") {}
};

class EVTXExceptionBreak : public EVTXBase {
 public:
  EVTXExceptionBreak() : EVTXBase("Anulowano.") {}
  using EVTXBase::EVTXBase;
};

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

#undef VTX_DECLARE_ERROR

// The system's text for an errno value, in the locale's language.
std::string SystemErrorText(int error);

// Raises EOSError with "<text> Powód: <system reason>" for the given errno.
[[noreturn]] void RaiseOSError(int error, const std::string& text);

}  // namespace vtx
