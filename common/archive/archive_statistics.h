// What a finished archive holds (the statistics line of a backup) and the file list of a
// station's earlier backups rebuilt from its archives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "common/archive/file_list.h"

namespace vtx {

class TStream;

struct ArchiveStatistics {
  int64_t files = 0;
  int64_t stored_files = 0;
  int64_t stored_fragments = 0;
  int64_t archive_size = 0;
  int64_t speed = 0;                  // KiB per second; 0 when read from an archive
  long double compression_ratio = 0;  // percent
  TDateTime start_time = 0;
  TDateTime stop_time = 0;
  TDateTime duration = 0;
};

// The start and stop times of the backup comment; 0 when missing.
struct CommentTimes {
  TDateTime start = 0;
  TDateTime stop = 0;
};
CommentTimes ParseCommentTimes(std::string_view comment);

// Counts the archive as a backup's statistics line reports it. should_stop is asked at the
// start and then every 2 s at most; true raises "Operacja przerwana na życzenie
// użytkownika.". password_list is the comma text of the passwords to try.
ArchiveStatistics ReadArchiveStatistics(const std::function<bool()>& should_stop,
                                        const std::string& path, const std::string& password_list);

// "ExitCode:0,files,stored files,stored fragments,size,ratio x 100,start s,stop s".
std::string FormatStatisticsLine(const ArchiveStatistics& statistics);
// The record back from such a line; all zero unless it has exactly 8 items.
ArchiveStatistics ParseStatisticsLine(std::string_view line);

// The file list of the archives given newest first, as the backup request carries it.
TFileDescriptionList BuildFileList(const std::vector<std::string>& archives_newest_first,
                                   const std::function<void()>& progress = {});
// The archives ordered newest first by the start times of their backup comments, whatever
// order they were named in; one without a readable time counts as the oldest.
std::vector<std::string> NewestFirstByOwnTimes(std::vector<std::string> archives);
// The file list of one task of a station from the store roots (comma text), written in its
// serialised form.
void RebuildFileList(const std::string& roots, const std::string& station_name,
                     const std::string& task_name, TStream& output,
                     const std::function<void()>& progress = {});

}  // namespace vtx
