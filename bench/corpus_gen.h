// A deterministic corpus for archive benchmarks: a tree of many small files and some large
// ones, with text that deflate shrinks well, structured records that shrink moderately and
// noise that does not shrink at all. The same size and seed always give the same bytes.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vtx::bench {

class SplitMix {
 public:
  explicit SplitMix(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }

 private:
  uint64_t state_;
};

enum class Content { kText, kRecords, kNoise };

struct CorpusFile {
  std::string relative_path;
  uint64_t size = 0;
  Content content = Content::kText;
  uint64_t seed = 0;
};

// The plan: about 35 % of the bytes in small files (1 KiB .. 64 KiB) spread over nested
// folders, 20 % in medium files (1 .. 8 MiB), 45 % in a few large ones (32 .. 160 MiB); by
// bytes about 55 % text, 25 % records and 20 % noise.
inline std::vector<CorpusFile> PlanCorpus(uint64_t total_bytes, uint64_t seed = 1) {
  SplitMix random(seed);
  std::vector<CorpusFile> files;
  auto content = [&]() {
    uint64_t r = random.Below(100);
    return r < 55 ? Content::kText : r < 80 ? Content::kRecords : Content::kNoise;
  };
  auto add = [&](const std::string& path, uint64_t size) {
    files.push_back({path, size, content(), random.Next()});
  };
  uint64_t small_budget = total_bytes * 35 / 100, medium_budget = total_bytes * 20 / 100;
  uint64_t used = 0;
  for (uint64_t i = 0; used < small_budget; ++i) {
    uint64_t size = 1024ULL << random.Below(7);
    size += random.Below(size);
    char path[96];
    std::snprintf(path, sizeof path, "dokumenty/grupa%02llu/teczka%03llu/plik%06llu.dat",
                  static_cast<unsigned long long>(i % 16), static_cast<unsigned long long>(i % 300),
                  static_cast<unsigned long long>(i));
    add(path, size);
    used += size;
  }
  for (uint64_t i = 0; used < small_budget + medium_budget; ++i) {
    uint64_t size = (1ULL << 20) + random.Below(7ULL << 20);
    add("projekty/średnie/plik" + std::to_string(i) + ".bin", size);
    used += size;
  }
  for (uint64_t i = 0; used < total_bytes; ++i) {
    uint64_t size =
        std::min<uint64_t>((32ULL << 20) + random.Below(128ULL << 20), total_bytes - used);
    add("obrazy/duży" + std::to_string(i) + ".img", size);
    used += size;
  }
  return files;
}

// Fills a buffer with the content kind; the generator keeps its state across calls.
class ContentWriter {
 public:
  ContentWriter(Content content, uint64_t seed) : content_(content), random_(seed) {}

  void Fill(uint8_t* out, size_t n) {
    switch (content_) {
      case Content::kText:
        return FillText(out, n);
      case Content::kRecords:
        return FillRecords(out, n);
      case Content::kNoise:
        return FillNoise(out, n);
    }
  }

 private:
  void FillText(uint8_t* out, size_t n) {
    static const std::array<const char*, 32> kWords = {
        "kopia ",   "zapasowa ",    "stacji ",  "roboczej ", "archiwum ", "plik ",    "serwer ",
        "zadanie ", "harmonogram ", "dane ",    "folder ",   "raport ",   "faktura ", "klient ",
        "umowa ",   "projekt ",     "zażółć ",  "gęślą ",    "jaźń ",     "kwota ",   "data ",
        "numer ",   "opis ",        "wartość ", "suma ",     "stan ",     "lista ",   "wynik ",
        "2024 ",    "PLN ",         ".\n",      ", "};
    size_t i = 0;
    while (i < n) {
      uint64_t r = random_.Next();
      for (int k = 0; k < 8 && i < n; ++k, r >>= 8) {
        const char* w = kWords[r & 31];
        while (*w && i < n) out[i++] = static_cast<uint8_t>(*w++);
      }
    }
  }
  void FillRecords(uint8_t* out, size_t n) {
    size_t i = 0;
    while (i < n) {
      uint64_t r = random_.Next();
      uint8_t record[32] = {'R', 'E', 'C', 0};
      for (int k = 4; k < 12; ++k) record[k] = static_cast<uint8_t>(r >> (8 * (k - 4)));
      record[12] = static_cast<uint8_t>(counter_++);
      record[13] = static_cast<uint8_t>(counter_ >> 8);
      for (int k = 14; k < 32; ++k) record[k] = static_cast<uint8_t>(k * 3);
      size_t take = std::min<size_t>(32, n - i);
      std::copy(record, record + take, out + i);
      i += take;
    }
  }
  void FillNoise(uint8_t* out, size_t n) {
    size_t i = 0;
    while (i < n) {
      uint64_t r = random_.Next();
      for (int k = 0; k < 8 && i < n; ++k, r >>= 8) out[i++] = static_cast<uint8_t>(r);
    }
  }

  Content content_;
  SplitMix random_;
  uint64_t counter_ = 0;
};

inline void MakeFolders(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

// The size and the number of files of a corpus; no file count keeps the plan by bytes alone.
struct CorpusShape {
  uint64_t bytes = 0;
  uint64_t files = 0;
};

// The plan of an office station's disk: exactly `shape.files` files (at least 4), three large
// ones holding about 45 % of the bytes, the rest spread over nested folders whose names, like
// the files', carry Polish letters. Sizes of the small files vary from a quarter to seven
// quarters of their mean; each file's content kind is drawn as in PlanCorpus.
inline std::vector<CorpusFile> PlanShapedCorpus(const CorpusShape& shape, uint64_t seed = 1) {
  static const std::array<const char*, 8> kFolders = {"księgowość",   "kadry",          "zdjęcia",
                                                      "umowy",        "korespondencja", "projekty",
                                                      "sprawozdania", "różne"};
  static const std::array<const char*, 8> kStems = {"faktura", "źródło", "wyciąg", "notatka",
                                                    "zażółć",  "łącze",  "spis",   "ćwiczenie"};
  static const std::array<const char*, 4> kKinds = {".txt", ".dat", ".csv", ".bin"};
  SplitMix random(seed);
  auto content = [&]() {
    uint64_t r = random.Below(100);
    return r < 55 ? Content::kText : r < 80 ? Content::kRecords : Content::kNoise;
  };
  const uint64_t files = std::max<uint64_t>(shape.files, 4);
  const uint64_t large_each = shape.bytes * 15 / 100;
  const uint64_t small_count = files - 3;
  const uint64_t small_budget = shape.bytes - 3 * large_each;
  const uint64_t mean = std::max<uint64_t>(small_budget / small_count, 4);
  std::vector<CorpusFile> plan;
  plan.reserve(files);
  uint64_t used = 0;
  for (uint64_t i = 0; i < small_count; ++i) {
    const uint64_t left = small_budget > used ? small_budget - used : 0;
    uint64_t size = i + 1 == small_count ? left : mean / 4 + random.Below(mean * 3 / 2);
    size = std::min(size, left);
    char path[160];
    std::snprintf(path, sizeof path, "%s/teczka%02llu/podteczka%03llu/%s_%06llu%s",
                  kFolders[i % kFolders.size()], static_cast<unsigned long long>(i / 8 % 40),
                  static_cast<unsigned long long>(i / 320 % 200), kStems[random.Below(8)],
                  static_cast<unsigned long long>(i), kKinds[random.Below(4)]);
    plan.push_back({path, size, content(), random.Next()});
    used += size;
  }
  const std::array<Content, 3> large_kinds = {Content::kText, Content::kRecords, Content::kNoise};
  for (size_t i = 0; i < 3; ++i)
    plan.push_back({"obrazy dysków/duży plik " + std::to_string(i + 1) + " źródłowy.img",
                    large_each, large_kinds[i], random.Next()});
  return plan;
}

inline void WriteCorpusFile(const std::string& path, const CorpusFile& f,
                            std::vector<uint8_t>& buffer) {
  MakeFolders(path);
  std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!out) throw std::runtime_error("cannot create " + path);
  ContentWriter writer(f.content, f.seed);
  for (uint64_t left = f.size; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
    writer.Fill(buffer.data(), n);
    if (std::fwrite(buffer.data(), 1, n, out.get()) != n)
      throw std::runtime_error("cannot write " + path);
    left -= n;
  }
}

// Writes the planned files under root; answers the number of bytes written.
inline uint64_t WriteCorpus(const std::string& root, const std::vector<CorpusFile>& plan) {
  std::vector<uint8_t> buffer(1 << 20);
  uint64_t written = 0;
  for (const auto& f : plan) {
    WriteCorpusFile(root + "/" + f.relative_path, f, buffer);
    written += f.size;
  }
  return written;
}

// Writes the corpus under root; answers the number of bytes written.
inline uint64_t GenerateCorpus(const std::string& root, uint64_t total_bytes, uint64_t seed = 1) {
  return WriteCorpus(root, PlanCorpus(total_bytes, seed));
}

inline uint64_t GenerateCorpus(const std::string& root, const CorpusShape& shape,
                               uint64_t seed = 1) {
  if (shape.files == 0) return GenerateCorpus(root, shape.bytes, seed);
  return WriteCorpus(root, PlanShapedCorpus(shape, seed));
}

// Rewrites `percent` of the planned files, drawn with `seed` among those of at most 16 MiB (a
// changed disk image would weigh more than all the rest), with new content of the same kind and
// a few bytes more, so that both the size and the time change. Answers the paths rewritten.
inline std::vector<std::string> RewriteSomeFiles(const std::string& root,
                                                 const std::vector<CorpusFile>& plan,
                                                 double percent, uint64_t seed) {
  std::vector<size_t> candidates;
  for (size_t i = 0; i < plan.size(); ++i)
    if (plan[i].size <= (16ULL << 20)) candidates.push_back(i);
  const size_t count =
      std::max<size_t>(1, static_cast<size_t>(static_cast<double>(plan.size()) * percent / 100.0));
  SplitMix random(seed);
  std::vector<std::string> rewritten;
  std::vector<uint8_t> buffer(1 << 20);
  for (size_t k = 0; k < count && !candidates.empty(); ++k) {
    const size_t at = static_cast<size_t>(random.Below(candidates.size()));
    CorpusFile changed = plan[candidates[at]];
    candidates[at] = candidates.back();
    candidates.pop_back();
    changed.seed = random.Next();
    changed.size += 1 + random.Below(64);
    const std::string path = root + "/" + changed.relative_path;
    WriteCorpusFile(path, changed, buffer);
    rewritten.push_back(path);
  }
  return rewritten;
}

}  // namespace vtx::bench
