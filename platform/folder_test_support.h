// A temporary folder for tests: created empty, removed with everything in it (also trees too
// deep for the system's path limit) when the object goes.
#pragma once

#include <stdlib.h>

#include <string>

#include "platform/file_io.h"

namespace vtx::testing {

inline void RemoveTree(const std::string& path) {
  const auto status = fs::Status(path);
  if (!status) return;
  if (status->is_folder) {
    for (const auto& entry : fs::ListFolder(path)) RemoveTree(path + "/" + entry.name);
    fs::RemoveFolder(path);
  } else {
    fs::DeleteFile(path);
  }
}

class TempFolder {
 public:
  TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vtx-test-XXXXXX";
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    if (!path_.empty()) RemoveTree(path_);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vtx::testing
