// The backup store: where a station's archives lie, how they are named, the checks that tell
// a usable archive, the replication and consolidation marks, and the blind-entry queries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "common/archive/archive_errors.h"

namespace vtx {

inline constexpr std::string_view kStationFolderSuffix = ".VTF";

// "(" task ")" YYYYMMDD "vtx" HHNNSSZZZ ".zip" in the station folder, at the given local time.
std::string MakeArchiveName(const std::string& station_folder, const std::string& task_name,
                            TDateTime when);
std::string MakeArchiveName(const std::string& station_folder, const std::string& task_name);
// The mask that matches exactly the archives of one task ("*" for all tasks).
std::string ArchiveMask(const std::string& task_name);
// The text between the first "(" and the first ")" of the file name, with or without the
// parentheses; empty when there is no "(" before a ")".
std::string TaskNameFromArchive(std::string_view file_name, bool with_parentheses = false);
// The station's name from a path inside its folder: the parent folder's name, upper-cased,
// must end with ".VTF". Raises EParseError "Ścieżka nie zawiera nazwy komputera".
std::string StationNameFromPath(const std::string& path, bool with_suffix = false);

// The archives in a folder that match the mask, with full paths, sorted by name. With
// valid_only, only those that pass the quick check. The callback runs before each file.
void ListArchives(const std::string& folder, const std::string& mask,
                  std::vector<std::string>* list, bool valid_only,
                  const std::function<void(const std::string& path)>& progress = {});

// The three signs of a complete archive; EVTXInvalidZipFile with the failing one's text.
void CheckArchiveSignatures(const std::string& path);
bool QuickCheckArchive(const std::string& path);
// The signatures and the central directory (the reader's own errors).
void FullCheckArchive(const std::string& path);

// The marker byte just before the comment's closing quote.
enum ArchiveMark : uint8_t {
  amTape = 0xE9,
  amDisc = 0xEA,
  amConsolidated = 0x30,  // contents changed by consolidation; drops the replication marks
};
void SetArchiveMark(const std::string& path, ArchiveMark mark);
bool HasArchiveMark(const std::string& path, ArchiveMark mark);
// The same rules on the byte alone.
uint8_t MarkedByte(uint8_t byte, ArchiveMark mark);
bool ByteHasMark(uint8_t byte, ArchiveMark mark);

// Whether the archive has no blind entry at all (central directory only).
bool HasNoBlindEntries(const std::string& path);
// 2: no blind entries; 1: blind entries and no entry with internal attributes; 3: both.
int ArchiveBlindTest(const std::string& path);

}  // namespace vtx
