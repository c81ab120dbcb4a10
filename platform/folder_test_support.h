// Files for tests: a temporary folder, created empty and removed with everything in it (also
// trees too deep for the system's path limit) when the object goes, and whole files read and
// written as text.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_io.h"

namespace vtx::testing {

inline void RemoveTree(const std::string& path) {
  fs::RemoveTree(path);
}

class TempFolder {
 public:
  TempFolder() : TempFolder(DefaultBase()) {}
  // In another folder than the usual one, such as another file system.
  explicit TempFolder(const std::string& base) {
    std::string pattern = base + "/vtx-test-XXXXXX";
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
  static std::string DefaultBase() {
    const char* base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
  }
  std::string path_;
};

// The whole content of a file, empty when it cannot be read.
inline std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes the file anew with exactly these bytes.
inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace vtx::testing
