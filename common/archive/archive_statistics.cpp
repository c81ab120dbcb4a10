#include "common/archive/archive_statistics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/comma_text.h"
#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/archive/archive_errors.h"
#include "common/archive/archive_store.h"
#include "common/archive/password_manager.h"
#include "common/archive/zip_reader.h"
#include "common/stream.h"
#include "platform/file_io.h"

namespace vtx {
namespace {

constexpr double kUnixEpochDays = 25569.0;
constexpr double kSecondsPerDay = 86400.0;

// The machine's decimal separator is the point: the first comma that stands for one becomes
// a point before the number is read.
TDateTime ParseTimeValue(std::string value) {
  size_t comma = value.find(',');
  if (comma != std::string::npos) value[comma] = '.';
  char* end = nullptr;
  double v = std::strtod(value.c_str(), &end);
  return end == value.c_str() ? 0 : v;
}

class StopCheck {
 public:
  explicit StopCheck(const std::function<bool()>& should_stop) : should_stop_(should_stop) {
    Check(true);
  }
  void Check(bool now = false) {
    auto t = std::chrono::steady_clock::now();
    if (!now && t - last_ < std::chrono::milliseconds(2000)) return;
    last_ = t;
    if (should_stop_ && should_stop_())
      throw EVTXExceptionBreak("Operacja przerwana na życzenie użytkownika.");
  }

 private:
  const std::function<bool()>& should_stop_;
  std::chrono::steady_clock::time_point last_{};
};

uint64_t RecordSize(const ZipEntry& e) {
  uint64_t size = e.uncompressed_size;
  if (e.internal_attributes != 0)
    size = (static_cast<uint64_t>(e.internal_attributes) << 32) | (size & 0xFFFFFFFFULL);
  return size;
}

// The entry's record; its name is taken over, not copied.
TFileDescription TakeRecord(ZipEntry& e) {
  std::replace(e.name.begin(), e.name.end(), '/', '\\');
  return {std::move(e.name), DosTimeToFileTime(e.dos_time), RecordSize(e)};
}

// The list while it is built: in the list's order, each name once. A blind record only ever
// becomes resolved, so the names of the blind records after the newest archive are all the
// names that older archives can still change.
struct ListBuild {
  std::vector<TFileDescription> records;
  std::unordered_map<std::string_view, size_t> blind;  // name -> index in records
};

// The records in the list's order, the first of each name in `records` kept. The sort moves
// small keys, not the records.
std::vector<TFileDescription> FirstOfEachNameSorted(std::vector<TFileDescription> records) {
  struct Key {
    std::string_view name;
    size_t at;
  };
  std::vector<Key> keys;
  keys.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) keys.push_back({records[i].name, i});
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    int c = CompareListNames(a.name, b.name);
    return c != 0 ? c < 0 : a.at < b.at;
  });
  std::vector<TFileDescription> sorted;
  sorted.reserve(records.size());
  for (const Key& key : keys)
    if (sorted.empty() || sorted.back().name != key.name)
      sorted.push_back(std::move(records[key.at]));
  return sorted;
}

// Every entry of the newest archive gives a record, the first of a name counting; the records
// are sorted once instead of being inserted one by one. Answers whether a blind entry was met,
// nothing when the reader cannot open the archive.
std::optional<bool> TakeNewest(const std::string& path, ListBuild& build,
                               const std::function<void()>& progress) {
  std::vector<ZipEntry> entries;
  try {
    entries = ZipReader::OpenFile(path)->ReleaseEntries();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  bool blind = false;
  std::vector<TFileDescription> records;
  records.reserve(entries.size());
  for (ZipEntry& e : entries) {
    blind = blind || e.IsBlind();
    records.push_back(TakeRecord(e));
    if (progress) progress();
  }
  build.records = FirstOfEachNameSorted(std::move(records));
  for (size_t i = 0; i < build.records.size(); ++i)
    if (build.records[i].IsBlind()) build.blind.emplace(build.records[i].name, i);
  return blind;
}

// An entry of an older archive whose name has a blind record.
struct Resolution {
  size_t index;
  TFileTime time;
  uint64_t size;
};

// Resolves the blind records from an older archive; answers whether a blind entry was met,
// nothing when the reader cannot open the archive. Its names are only looked up, never kept,
// and what it resolves is applied once its whole directory has been read, since a damaged
// archive adds nothing.
std::optional<bool> ResolveFromOlder(const std::string& path, ListBuild& build,
                                     const std::function<void()>& progress) {
  bool blind = false;
  size_t count = 0;
  std::vector<Resolution> resolutions;
  std::string name;
  try {
    ZipReader::WalkDirectory(path, [&](const ZipEntry& e, std::string_view stored_name) {
      ++count;
      if (e.IsBlind()) {
        blind = true;
        return;
      }
      if (build.blind.empty()) return;
      name.assign(stored_name);
      std::replace(name.begin(), name.end(), '/', '\\');
      auto found = build.blind.find(name);
      if (found != build.blind.end())
        resolutions.push_back({found->second, DosTimeToFileTime(e.dos_time), RecordSize(e)});
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // In archive order: of two entries of one name, the first that leaves the record resolved
  // counts. The name stays, since the index's key points into it.
  for (const Resolution& r : resolutions) {
    TFileDescription& record = build.records[r.index];
    if (!record.IsBlind()) continue;
    record.time = r.time;
    record.size = r.size;
  }
  if (progress)
    for (size_t i = 0; i < count; ++i) progress();
  return blind;
}

TDateTime StartTimeOf(const std::string& archive) {
  try {
    return ParseCommentTimes(ZipReader::OpenFile(archive)->Comment()).start;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

CommentTimes ParseCommentTimes(std::string_view comment) {
  CommentTimes times;
  for (const std::string& item : ReadCommaText(comment)) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = LowerCase(item.substr(0, eq));
    if (key == "starttime") times.start = ParseTimeValue(item.substr(eq + 1));
    if (key == "stoptime") times.stop = ParseTimeValue(item.substr(eq + 1));
  }
  return times;
}

ArchiveStatistics ReadArchiveStatistics(const std::function<bool()>& should_stop,
                                        const std::string& path, const std::string& password_list) {
  StopCheck stop(should_stop);
  // The full check with the reader that the statistics are read with: the directory of a
  // large archive is read and decoded once, not once for the check and again here.
  CheckArchiveSignatures(path);
  auto reader = ZipReader::OpenFile(path);
  ArchiveStatistics s;
  s.archive_size = reader->ArchiveSize();
  if (reader->Entries().empty()) throw EVTXInvalidZipFile("Archiwum jest puste");
  TZipPwdManager passwords(password_list);
  auto next_password = [&](const ZipEntry& entry, std::string& password) {
    return passwords.NextPassword(password, entry.name);
  };
  std::unordered_set<std::string> fragmented_stored;
  long double packed = 0, unpacked = 0;
  for (const auto& e : reader->Entries()) {
    stop.Check();
    if (e.IsFolder()) continue;
    bool fragment = e.internal_attributes != 0;
    if (!fragment || e.FragmentNumber() == 1) ++s.files;
    if (e.IsEncrypted()) {
      try {
        reader->FindPassword(e, next_password);
      } catch (const EZipNoPassword&) {
        throw EZipNoPassword(
            e.name, FormatText("Nie można otworzyć archiwum ponieważ żadne z dostępnych haseł "
                               "nie jest poprawne (FN=%D).",
                               {s.files}));
      }
    }
    if (e.IsBlind()) continue;
    packed += e.compressed_size;
    unpacked += e.uncompressed_size;
    if (!fragment) {
      ++s.stored_files;
    } else {
      ++s.stored_fragments;
      if (fragmented_stored.insert(e.FileName()).second) ++s.stored_files;
    }
  }
  s.compression_ratio = unpacked > 0 ? 100 - (packed / unpacked * 100) : 0;
  CommentTimes times = ParseCommentTimes(reader->Comment());
  s.start_time = times.start;
  s.stop_time = times.stop;
  s.duration = times.stop - times.start;
  return s;
}

std::string FormatStatisticsLine(const ArchiveStatistics& s) {
  auto seconds = [](TDateTime t) {
    return static_cast<int64_t>(std::llround((t - kUnixEpochDays) * kSecondsPerDay));
  };
  return FormatText("ExitCode:0,%D,%D,%D,%D,%D,%D,%D",
                    {s.files, s.stored_files, s.stored_fragments, s.archive_size,
                     static_cast<int64_t>(std::llround(s.compression_ratio * 100)),
                     seconds(s.start_time), seconds(s.stop_time)});
}

ArchiveStatistics ParseStatisticsLine(std::string_view line) {
  ArchiveStatistics s;
  std::vector<std::string> items = ReadCommaText(line);
  if (items.size() != 8) return s;
  auto number = [](const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); };
  s.files = number(items[1]);
  s.stored_files = number(items[2]);
  s.stored_fragments = number(items[3]);
  s.archive_size = number(items[4]);
  s.compression_ratio = static_cast<long double>(number(items[5])) / 100;
  int64_t start = number(items[6]);
  int64_t stop = number(items[7]);
  s.start_time = start / kSecondsPerDay + kUnixEpochDays;
  s.stop_time = stop / kSecondsPerDay + kUnixEpochDays;
  s.duration = s.stop_time - s.start_time;
  if (stop > start)
    s.speed = static_cast<int64_t>(std::llround(static_cast<double>(s.archive_size / 1024) /
                                                static_cast<double>(stop - start)));
  return s;
}

TFileDescriptionList BuildFileList(const std::vector<std::string>& archives_newest_first,
                                   const std::function<void()>& progress) {
  ListBuild build;
  bool first = true;
  bool blind_met = false;
  for (const std::string& path : archives_newest_first) {
    if (progress) progress();
    std::optional<bool> blind =
        first ? TakeNewest(path, build, progress) : ResolveFromOlder(path, build, progress);
    if (!blind) continue;  // an archive the reader cannot open adds nothing
    blind_met = *blind;
    first = false;
    if (!blind_met) break;
  }
  build.blind.clear();
  if (blind_met) std::erase_if(build.records, [](const auto& r) { return r.IsBlind(); });
  TFileDescriptionList list;
  list.AssignSorted(std::move(build.records));
  return list;
}

std::vector<std::string> NewestFirstByOwnTimes(std::vector<std::string> archives) {
  std::vector<std::pair<TDateTime, std::string>> timed;
  for (std::string& path : archives) timed.emplace_back(StartTimeOf(path), std::move(path));
  std::stable_sort(timed.begin(), timed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& [time, path] : timed) out.push_back(std::move(path));
  return out;
}

void RebuildFileList(const std::string& roots, const std::string& station_name,
                     const std::string& task_name, TStream& output,
                     const std::function<void()>& progress) {
  // The task's archives of all roots make one chain: two lists one after the other would not
  // be sorted, and the worker's lookups rely on the order.
  std::vector<std::string> archives;
  for (const std::string& root : ReadCommaText(roots)) {
    std::string folder = JoinPath({root, station_name + std::string(kStationFolderSuffix)});
    if (!fs::FolderExists(folder)) continue;
    ListArchives(folder, ArchiveMask(task_name), &archives, true);
  }
  auto by_file_name = [](const std::string& a, const std::string& b) {
    return a.substr(a.find_last_of('/') + 1) > b.substr(b.find_last_of('/') + 1);
  };
  std::stable_sort(archives.begin(), archives.end(), by_file_name);
  if (archives.empty()) return;
  BuildFileList(archives, progress).SaveToStream(output);
}

}  // namespace vtx
