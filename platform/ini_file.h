// Settings files in the classic INI form ("[SECTION]" lines and "key=value" lines), which hold
// what the programs would keep in the registry or beside the program. The file is read anew for
// every read and rewritten whole (through a temporary file and a rename) for every write, so
// a reader never sees half a file. Sections and keys compare without regard to case.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

class IniFile {
 public:
  // `create_mode` applies when a write creates the file; an existing file keeps its mode.
  explicit IniFile(std::string path, mode_t create_mode = 0600);

  const std::string& Path() const { return path_; }

  bool ValueExists(std::string_view section, std::string_view key) const;
  // The value with blanks around it removed; the default when the file, the section or the
  // key is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view default_value) const;
  // A decimal or "0x" hexadecimal number; the default when missing or not a 32-bit number.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t default_value) const;
  // Every "key=value" line of the section, as it stands (blanks around it removed).
  std::vector<std::string> ReadSectionValues(std::string_view section) const;

  // Sets the key, adding the section and the key when they are missing. Raises EInOutError
  // with the system's reason when the file cannot be written, and EVTXIvalidArgument for a
  // section, key or value that would break the line form (a line break, "]" in a section,
  // "=" in a key).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);

 private:
  std::vector<std::string> ReadLines() const;
  void WriteLines(const std::vector<std::string>& lines) const;

  std::string path_;
  mode_t create_mode_;
};

}  // namespace vtx
