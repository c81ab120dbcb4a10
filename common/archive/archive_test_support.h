// Helpers shared by the archive module's tests: deterministic data and in-memory archives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/archive/file_storer.h"
#include "common/archive/source_walk.h"
#include "common/archive/zip_reader.h"
#include "common/archive/zip_writer.h"
#include "common/memory_stream.h"

namespace vtx::testing {

// Bytes that deflate shrinks well (words) or not at all (noise), the same on every run.
inline std::vector<uint8_t> TextBytes(size_t size, uint32_t seed) {
  // The accented words hold letters of several bytes in UTF-8, so the text also covers bytes above
  // 127.
  static const char* kWords[] = {"kopia ",   "zapasowa ", "stacja ", "archiwum ", "plik ",
                                 "zadanie ", "serwer ",   "Zażółć ", "gęślą ",    "jaźń\n"};
  // The standard fixes the number sequence of mt19937, and its raw draws are used rather than a
  // distribution, whose results may differ between libraries.
  std::mt19937 random(seed);
  std::vector<uint8_t> out;
  out.reserve(size);
  while (out.size() < size) {
    const char* w = kWords[random() % 10];
    // The size is met exactly, so the last word may be cut short, even in the middle of a
    // multi-byte letter.
    for (const char* p = w; *p && out.size() < size; ++p) out.push_back(static_cast<uint8_t>(*p));
  }
  return out;
}

inline std::vector<uint8_t> NoiseBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(size);
  // The low 8 bits of each 32-bit draw are kept.
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// Bytes that tell their own offset, for checks of where a piece came from.
inline std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> v(n);
  // The i / 251 term keeps the pattern from repeating every 256 bytes: offset 0 gives 0, but
  // offset 256 gives 1792 + 1 = 1793, which is 1 after the cut to a byte. One byte alone does not
  // name its offset; compare a run of them.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return v;
}

// DOS time counts years from 1980 and seconds in steps of two, so 44 stands for 2024 and 10 for 20
// seconds.
inline constexpr uint32_t kSomeDosTime =
    (44u << 25) | (5u << 21) | (17u << 16) | (13u << 11) | (45u << 5) | 10u;  // 2024-05-17 13:45:20

inline ArchiveSource MemorySource(const std::string& name, std::vector<uint8_t> bytes,
                                  uint32_t dos_time = kSomeDosTime) {
  ArchiveSource s;
  s.path = "/" + name;
  s.stored_name = name;
  // Taken before the bytes are moved away below; afterwards the vector would no longer tell its
  // size.
  s.size = static_cast<int64_t>(bytes.size());
  s.dos_time = dos_time;
  // Copies of the lambda share this one buffer and keep it alive, so a source can be copied and
  // opened repeatedly without the caller holding the data.
  auto shared = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  s.open = [shared] { return std::make_unique<TMemoryStream>(*shared); };
  return s;
}

// A folder has no content, so its size and open keep their defaults.
inline ArchiveSource MemoryFolder(const std::string& name, uint32_t dos_time = kSomeDosTime) {
  ArchiveSource s;
  s.path = "/" + name;
  s.stored_name = name;
  s.is_folder = true;
  s.dos_time = dos_time;
  return s;
}

// The writer with the storer in front of it, joined as the programs join them.
struct ArchiveMaker {
  explicit ArchiveMaker(TStream& out, ZipWriterOptions writer_options = {},
                        FileStorerOptions storer_options = {})
      : writer(out, std::move(writer_options)), storer(writer, storer_options) {}
  // Walks the masks and stores what the walk finds, its folder failures told as the storer's.
  void AddFiles(const std::vector<std::string>& masks) {
    // The walk lives for one call and takes its handlers here, so set on_confirm_file and the
    // storer's on_file_failure before calling AddFiles.
    SourceWalk walk;
    walk.on_confirm_file = on_confirm_file;
    walk.on_folder_failure = storer.on_file_failure;
    storer.AddSources(walk.Collect(masks));
  }
  std::function<bool(const std::string& path, bool is_folder)> on_confirm_file;
  // Must stay declared before storer: members are built in this order, and the storer is
  // constructed from the writer.
  ZipWriter writer;
  FileStorer storer;
};

inline std::vector<uint8_t> WriteArchive(const std::vector<ArchiveSource>& sources,
                                         ZipWriterOptions options = {},
                                         FileStorerOptions storer_options = {}) {
  TMemoryStream out;
  ArchiveMaker archive(out, std::move(options), storer_options);
  archive.storer.AddSources(sources);
  // The bytes are taken after Close, because a ZIP archive ends with its central directory.
  archive.writer.Close();
  return out.Bytes();
}

inline std::vector<uint8_t> ExtractBytes(ZipReader& reader, const ZipEntry& entry,
                                         const ZipReader::PasswordSource& passwords = {}) {
  TMemoryStream out;
  reader.Extract(entry, out, passwords);
  return out.Bytes();
}

// The first entry with exactly this name wins when there are duplicates. Do not use the pointer
// once the reader is gone.
inline const ZipEntry* FindEntry(const ZipReader& reader, const std::string& name) {
  for (const auto& e : reader.Entries())
    if (e.name == name) return &e;
  return nullptr;
}

inline ZipReader::PasswordSource Passwords(std::vector<std::string> list) {
  // The position in the list is shared, so copies of the returned function go on from the same
  // place.
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(list), 0);
  std::shared_ptr<std::string> last_entry = std::make_shared<std::string>();
  return [state, last_entry](const ZipEntry& entry, std::string& password) {
    // A different entry name starts the list again. With passwords a and b, entry x is offered a,
    // then b, then refused; a following entry y begins with a. Two entries of the same name in a
    // row share one pass through the list.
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
