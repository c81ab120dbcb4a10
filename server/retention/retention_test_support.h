// Archives of one station folder for the retention tests, written with the project's own
// writer as backups are (the backup comment, blind entries), and a log that keeps its lines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/archive/zip_reader.h"
#include "common/archive/zip_writer.h"
#include "common/memory_stream.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_log.h"

namespace vtx::testing {

// A file of a backup: its bytes, or blind (its content lies in an older archive).
struct BackupFile {
  std::string name;
  std::string bytes;
  bool blind = false;
};

inline constexpr uint32_t kFileTime = (46u << 25) | (12u << 21) | (1u << 16) | (10u << 11);

inline void WriteBackup(const std::string& path, const std::vector<BackupFile>& files,
                        double start_time = 46000) {
  TMemoryStream out;
  ZipWriterOptions options;
  options.comment.enabled = true;
  options.comment.start_time = start_time;
  options.comment.original_path = path;
  options.comment.computer_name = "BIURO1";
  {
    ZipWriter writer(out, options);
    for (const BackupFile& f : files) {
      DirItem item;
      item.name = f.name;
      item.external_attributes = 0x20;
      item.dos_time = f.blind ? 0 : kFileTime;
      TMemoryStream data(std::vector<uint8_t>(f.bytes.begin(), f.bytes.end()));
      writer.BeginFile();
      writer.AddEntry(item, f.blind ? nullptr : &data);
    }
    writer.Close();
  }
  const std::vector<uint8_t>& bytes = out.Bytes();
  fs::ReplaceFileContents(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// What an archive holds: stored name -> bytes, "<blind>" for a blind entry.
inline std::map<std::string, std::string> Contents(const std::string& path) {
  std::map<std::string, std::string> out;
  auto reader = ZipReader::OpenFile(path);
  for (const ZipEntry& e : reader->Entries()) {
    if (e.IsBlind()) {
      out[e.name] = "<blind>";
      continue;
    }
    TMemoryStream data;
    reader->Extract(e, data);
    out[e.name] = std::string(data.Bytes().begin(), data.Bytes().end());
  }
  return out;
}

struct LoggedLine {
  std::string station;
  int32_t level = 0;
  std::string text;
  int32_t kind = 0;
};

class RecordingLog : public ICatalogLog {
 public:
  void Log(std::string_view station, int32_t level, std::string_view text, std::string_view,
           int32_t, int32_t kind) override {
    lines.push_back({std::string(station), level, std::string(text), kind});
  }
  void LogAs(std::string_view station, int32_t level, std::string_view task, int32_t extra,
             int32_t kind, std::string_view text) override {
    Log(station, level, text, task, extra, kind);
  }
  std::optional<std::string> LastStatisticsLine(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  int64_t CountBackupProblems(std::string_view, std::string_view, TDateTime) override { return 0; }

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }

  std::vector<LoggedLine> lines;
};

}  // namespace vtx::testing
