// What the archive is made of before it is written: a file, a folder or bytes from elsewhere,
// as the walk found them, and what went wrong with one of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/stream.h"

namespace vtx {

struct ArchiveSource {
  std::string path;         // the file's path (also the events' file name)
  std::string stored_name;  // without a trailing "/" for folders
  bool is_folder = false;
  int64_t size = 0;
  uint32_t dos_time = 0;
  uint32_t mode = 0;
  std::function<std::unique_ptr<TStream>()> open;  // set for entries not read from files
};

enum class FileFailureAction { fxaIgnore, fxaRetry, fxaAbort };

struct FileFailure {
  std::string file_name;
  int32_t code = 0;      // kZipError...
  int system_error = 0;  // errno of the failure, 0 when none
  std::string message;
  FileFailureAction action = FileFailureAction::fxaIgnore;
};

}  // namespace vtx
