// Failures of the archive writer and reader. The numeric codes are those the backup job tells
// apart when it decides whether to skip, retry or give up on a file.
#pragma once

#include <string>

#include "base/errors.h"

namespace vtx {

class EVTXInvalidZipFile : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};
class EVTWStream : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};
class EVTXExceptionSkip : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

inline constexpr int32_t kZipErrorOpen = 33;         // the source cannot be opened
inline constexpr int32_t kZipErrorSizeChanged = 34;  // the source changed size while stored
inline constexpr int32_t kZipErrorRead = 57;         // the source cannot be read now
inline constexpr int32_t kZipErrorStore = 58;        // storing the file failed
inline constexpr int32_t kZipErrorSkip = 59;         // the source asked to be skipped
inline constexpr int32_t kZipErrorFolder = 101;      // a folder cannot be searched

class EZipError : public EVTXException {
 public:
  using EVTXException::EVTXException;
};

// Damaged entry data (CRC, inflation, lengths): the archive is as unusable as one with a
// damaged directory.
class EZipDataError : public EVTXInvalidZipFile {
 public:
  using EVTXInvalidZipFile::EVTXInvalidZipFile;
};

// None of the passwords offered opens an encrypted entry.
class EZipNoPassword : public EVTXBase {
 public:
  explicit EZipNoPassword(const std::string& entry)
      : EVTXBase("Brak poprawnego hasła dla pliku \"" + entry + "\"."), entry_(entry) {}
  EZipNoPassword(const std::string& entry, const std::string& message)
      : EVTXBase(message), entry_(entry) {}
  const std::string& Entry() const { return entry_; }

 private:
  std::string entry_;
};

}  // namespace vtx
