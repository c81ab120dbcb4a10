// Archives for the restore tests, written with the project's own writer: files with data, blind
// entries and fragments, as the worker would write them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/archive/zip_writer.h"
#include "common/memory_stream.h"

namespace vtx::testing {

inline constexpr uint32_t kDay1 =
    (46u << 25) | (12u << 21) | (1u << 16) | (10u << 11);  // 2026-12-01
inline constexpr uint32_t kDay2 = (46u << 25) | (12u << 21) | (2u << 16) | (10u << 11);
inline constexpr uint32_t kDay3 = (46u << 25) | (12u << 21) | (3u << 16) | (10u << 11);

struct Item {
  std::string name;   // stored name; a folder ends with "/"
  std::string bytes;  // empty with blind
  uint32_t dos_time = kDay1;
  bool blind = false;
  int64_t fragment = 0;
};

// `rename` turns byte runs into others after writing: a stored name (the writer refuses a name
// twice), or stored content (level 0) to damage it.
inline void WriteZip(const std::string& path, const std::vector<Item>& items,
                     const std::map<std::string, std::string>& rename = {},
                     const ZipWriterOptions& options = {}) {
  TMemoryStream out;
  {
    ZipWriter writer(out, options);
    for (const Item& i : items) {
      DirItem d;
      d.name = i.name;
      d.is_folder = i.name.back() == '/';
      d.external_attributes = d.is_folder ? 0x10 : 0x20;
      d.dos_time = i.blind ? 0 : i.dos_time;
      d.fragment = i.fragment;
      d.internal_attributes = i.fragment > 0 ? 0x1234 : 0;
      TMemoryStream data(std::vector<uint8_t>(i.bytes.begin(), i.bytes.end()));
      writer.BeginFile();
      writer.AddEntry(d, d.is_folder || i.blind ? nullptr : &data);
    }
    writer.Close();
  }
  std::vector<uint8_t> bytes = out.Bytes();
  for (const auto& [from, to] : rename) {
    auto at = bytes.begin();
    while ((at = std::search(at, bytes.end(), from.begin(), from.end())) != bytes.end())
      at = std::copy(to.begin(), to.end(), at);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vtx::testing
