/*
 * Embeds the program's version in a named ELF section and reads the same section back from any
 * program file. OwnVersion uses the constant in memory, while FileVersionText walks the ELF
 * header, the section table and the section names on disk. Both pass the text through
 * FourPartVersion, so their results can be compared as strings. ProgramFolder is separate and asks
 * the kernel where the running program lies.
 */
#include "common/version.h"

#include <elf.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#ifndef VTX_VERSION_TEXT
// The build may define the text itself; this fallback equals the answer given for an unreadable
// version.
#define VTX_VERSION_TEXT "0.0.0.0"
#endif

namespace vtx {
namespace {

// Kept in every program that asks for its own version; the section name finds it in a file.
[[gnu::used, gnu::section(".vtx_version")]] const char kEmbeddedVersion[] = VTX_VERSION_TEXT;

constexpr const char* kUnknown = "0.0.0.0";
// These limits bound the memory that a damaged header can make the reader allocate: 4096 headers
// of 64 bytes are 256 KiB, and the names may take 1 MiB.
constexpr uint64_t kMaxSectionHeaders = 4096;
constexpr uint64_t kMaxNamesSize = 1 << 20;

bool ReadAt(std::ifstream& f, uint64_t offset, void* out, size_t size) {
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  // A short read counts as a failure. The stream then stays in its failed state, so callers give
  // up at once.
  return static_cast<size_t>(f.gcount()) == size;
}

// Normalises "a.b.c.d" to four decimal numbers, as the version block gives them.
std::string FourPartVersion(std::string_view text) {
  // A part that is not a number counts as 0.
  std::string out;
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    std::string_view part = rest.substr(0, rest.find('.'));
    int value = 0;
    for (char c : part) {
      // Testing the value before another digit is added also keeps the multiplication from
      // overflowing an int.
      if (c < '0' || c > '9' || value > 65535) {
        value = 0;
        break;
      }
      value = value * 10 + (c - '0');
    }
    if (i > 0) out += '.';
    out += std::to_string(value & 0xFFFF);
    rest = rest.find('.') == std::string_view::npos ? std::string_view{}
                                                    : rest.substr(rest.find('.') + 1);
  }
  return out;
}

std::string ReadVersionSection(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return kUnknown;
  f.seekg(0, std::ios::end);
  uint64_t file_size = static_cast<uint64_t>(f.tellg());
  Elf64_Ehdr eh{};
  if (!ReadAt(f, 0, &eh, sizeof eh)) return kUnknown;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    return kUnknown;
  // The offset is compared with the file size before it is subtracted, since the unsigned
  // difference would otherwise wrap round and let a bad table through. An entry size other than
  // Elf64_Shdr's would make the array below misread the table.
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shnum > kMaxSectionHeaders ||
      eh.e_shstrndx >= eh.e_shnum || eh.e_shoff > file_size ||
      file_size - eh.e_shoff < uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))
    return kUnknown;
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(f, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return kUnknown;
  const Elf64_Shdr& names_header = sections[eh.e_shstrndx];
  if (names_header.sh_size > kMaxNamesSize || names_header.sh_offset > file_size ||
      file_size - names_header.sh_offset < names_header.sh_size)
    return kUnknown;
  // std::string keeps a zero byte after its content, so strcmp below stops even when the table's
  // last name is unterminated.
  std::string names(names_header.sh_size, '\0');
  if (!ReadAt(f, names_header.sh_offset, names.data(), names.size())) return kUnknown;
  for (const auto& s : sections) {
    if (s.sh_name >= names.size()) continue;
    if (std::strcmp(names.c_str() + s.sh_name, ".vtx_version") != 0) continue;
    // A NOBITS section has a size but no bytes in the file, so there would be nothing to read.
    if (s.sh_type == SHT_NOBITS || s.sh_size == 0 || s.sh_size > 64 || s.sh_offset > file_size ||
        file_size - s.sh_offset < s.sh_size)
      return kUnknown;
    std::string text(s.sh_size, '\0');
    if (!ReadAt(f, s.sh_offset, text.data(), text.size())) return kUnknown;
    // c_str() ends the text at the first zero byte, which drops the terminator stored with the
    // constant.
    return FourPartVersion(text.c_str());
  }
  return kUnknown;
}

}  // namespace

std::string OwnVersion() {
  return FourPartVersion(kEmbeddedVersion);
}

std::string FileVersionText(const std::string& path) {
  try {
    return ReadVersionSection(path);
  } catch (...) {
    // Exceptions such as a failed allocation end in the same answer as a file without a version.
    return kUnknown;
  }
}

std::string ProgramFolder() {
  std::array<char, 4096> buffer{};
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return "./";
  // readlink adds no terminator, so the text is built from the returned length.
  // "/opt/app/bin/prog" then gives "/opt/app/bin/".
  std::string path(buffer.data(), static_cast<size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace vtx
