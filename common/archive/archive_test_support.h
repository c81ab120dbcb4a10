// Helpers shared by the archive module's tests: deterministic data and in-memory archives.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/archive/zip_reader.h"
#include "common/archive/zip_writer.h"
#include "common/memory_stream.h"

namespace vtx::testing {

// Bytes that deflate shrinks well (words) or not at all (noise), the same on every run.
inline std::vector<uint8_t> TextBytes(size_t size, uint32_t seed) {
  static const char* kWords[] = {"kopia ",   "zapasowa ", "stacja ", "archiwum ", "plik ",
                                 "zadanie ", "serwer ",   "Zażółć ", "gęślą ",    "jaźń\n"};
  std::mt19937 random(seed);
  std::vector<uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = kWords[random() % 10];
    for (const char* p = w; *p && out.size() < size; ++p) out.push_back(static_cast<uint8_t>(*p));
  }
  return out;
}

inline std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

inline constexpr uint32_t kSomeDosTime =
    (44u << 25) | (5u << 21) | (17u << 16) | (13u << 11) | (45u << 5) | 10u;  // 2024-05-17 13:45:20

inline TZipWriter::Source MemorySource(const std::string& name, std::vector<uint8_t> bytes,
                                       uint32_t dos_time = kSomeDosTime) {
  TZipWriter::Source s;
  s.path = "/" + name;
  s.stored_name = name;
  s.size = static_cast<int64_t>(bytes.size());
  s.dos_time = dos_time;
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  s.open = [shared] { return std::make_unique<TMemoryStream>(*shared); };
  return s;
}

inline TZipWriter::Source MemoryFolder(const std::string& name, uint32_t dos_time = kSomeDosTime) {
  TZipWriter::Source s;
  s.path = "/" + name;
  s.stored_name = name;
  s.is_folder = true;
  s.dos_time = dos_time;
  return s;
}

inline std::vector<uint8_t> ExtractBytes(TZipReader& reader, const TZipEntry& entry,
                                         const TZipReader::PasswordSource& passwords = {}) {
  TMemoryStream out;
  reader.Extract(entry, out, passwords);
  return out.Bytes();
}

inline const TZipEntry* FindEntry(const TZipReader& reader, const std::string& name) {
  for (const auto& e : reader.Entries())
    if (e.name == name) return &e;
  return nullptr;
}

inline TZipReader::PasswordSource Passwords(std::vector<std::string> list) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(list), 0);
  std::shared_ptr<std::string> last_entry = std::make_shared<std::string>();
  return [state, last_entry](const TZipEntry& entry, std::string& password) {
    if (entry.name != *last_entry) {
      *last_entry = entry.name;
      state->second = 0;
    }
    if (state->second >= state->first.size()) return false;
    password = state->first[state->second++];
    return true;
  };
}

}  // namespace vtx::testing
