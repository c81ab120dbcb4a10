// The settings of one station and of its backup tasks, as the server keeps them in memory.
// The station-wide part lives in a row of table con, the tasks in rows of table Tasks; the
// catalog access layer maps the columns one to one onto the fields below (field names are the
// column names).
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "base/errors.h"
#include "common/packets/worker_settings.h"

namespace vtx {

// ---- Bit-exact date-time constants -------------------------------------------------------

// A LastTerm below this day (1977-05-22 00:00) means the task never ran; it is shown as "---".
inline constexpr TDateTime NeverRunLimit = 28267.0;
// New tasks take a random identity 0 … NeverRunIdentityMax as their LastTerm.
inline constexpr int32_t NeverRunIdentityMax = 28266;
// NextTerm of a new task: 1977-05-21 08:00.
inline constexpr TDateTime NewTaskNextTerm = std::bit_cast<double>(uint64_t{0x40DB9A9555555555});
// "No scheduled term": 2100-05-22, a hair before 08:00.
inline constexpr TDateTime NoNextTerm = std::bit_cast<double>(uint64_t{0x40F1DE8555555553});
// NEXTTERM of a con row created by script ("2100-05-22 08:05:00").
inline constexpr std::string_view ScriptNextTermText = "2100-05-22 08:05:00";
// Anchor of the periodic full backups of the hourly and weekday kinds: 2002-05-22 00:00.
inline constexpr TDateTime PeriodEpoch = 37398.0;
// Two tasks are one task when their LastTerm values differ by less than this (one second).
inline constexpr TDateTime SameIdentityTolerance = 1.0 / 86400.0;

// Appended to the name of the default task in lists; never part of a stored name.
inline constexpr std::string_view DefaultTaskMarker = "<DOMYŚLNE>";

// ---- Value sets ------------------------------------------------------------------------

enum TScheduleType : uint8_t {
  stOnDemand = 0,
  stDaily = 1,
  stEveryNDays = 2,
  stEveryNHours = 3,
  stWeekdays = 4,  // ScheduleData: bit 0 Monday … bit 6 Sunday
};
inline constexpr uint8_t MaxScheduleType = stWeekdays;

enum TBackType : uint8_t { btDifferential = 0, btFull = 1, btDelta = 2 };
inline constexpr std::string_view BackTypeCaptions[] = {
    "Różnicowa", "Pełna", "Delta (różnica na poziomie fragmentów plików)"};

enum TCryptoType : uint8_t { ctNone = 0, ctRijndael = 1, ctSerpent = 2, ctTwofish = 3 };
inline constexpr std::string_view CryptoTypeCaptions[] = {"Brak", "Rijndael (AES) 256-bit",
                                                          "Serpent 256-bit", "Twofish 256-bit"};

// BackOnShutdown values.
inline constexpr int32_t bsOff = 0;
inline constexpr int32_t bsIfNotRunToday = 1;
inline constexpr int32_t bsAlways = 2;

// SpeedLimitExceptCase values and their captions.
inline constexpr int32_t slNoException = 0;
inline constexpr int32_t slExceptWeekend = 1;
inline constexpr int32_t slExceptSunday = 2;
inline constexpr std::string_view SpeedLimitExceptCaptions[] = {"(Bez wyjątków)",
                                                                "sobót i niedziel", "niedziel"};

// ---- Records -----------------------------------------------------------------------------

// One backup task (a row of Tasks). A value-initialised task is the "zeroed task" of the list
// operations.
struct TTask {
  std::string TaskName;          // at most 64, upper case, no spaces
  uint8_t ScheduleType = 0;      // TScheduleType
  int32_t PeriodicallyFull = 0;  // every N-th backup is full; 0 = off
  int32_t ScheduleData = 0;      // N days / N hours / weekday mask, by ScheduleType
  std::string RangeIncluds;      // comma text of masks and paths
  std::string RangeExcluds;      // comma text of masks and paths
  uint8_t BackType = 0;          // TBackType
  uint8_t CryptoType = 0;        // TCryptoType
  int32_t BackOnShutdown = 0;    // bsOff, bsIfNotRunToday, bsAlways
  int32_t RotationBackup = 0;    // rotating copies kept; 0 = off
  int32_t Repacking = 0;         // 0/1
  std::string DestationFolder;   // at most 260; empty = the server's main folder
  std::string Comment;           // at most 260
  int32_t Quota = 0;             // carried, always 0
  int32_t QuotaAction = 0;       // carried, always 0
  bool TaskDefault = false;      // the station's default task
  TDateTime LastTerm = 0;        // last backup; also the task's identity
  TDateTime NextTerm = 0;        // next term; millisecond 1 = exact time only
  int32_t DiffCount = 0;         // differential backups since the last full one
  TDateTime PeriodStart = 0;     // periodic-full anchor for kinds 3 and 4, else 0
  int32_t RepRemote = 0;         // replicate to the remote folder
  int32_t RepDisc = 0;           // replicate to optical disc
  int32_t RepTape = 0;           // replicate to tape

  bool operator==(const TTask&) const = default;
};
using TTaskList = std::vector<TTask>;

// Summary of a station's tasks, kept in its con row.
struct TTermsInfo {
  TDateTime LastTerm = 0;           // LASTTERM
  TDateTime NextTerm = NoNextTerm;  // NEXTTERM
  std::string LastTaskName;
  std::string NextTaskName;  // NextTaskName

  bool operator==(const TTermsInfo&) const = default;
};

struct TSpeedLimit {
  int32_t SpeedLimit = 0;               // kb/s; 0 = no limit
  TDateTime SpeedLimitPeriodStart = 0;  // time of day
  TDateTime SpeedLimitPeriodStop = 0;   // time of day
  int32_t SpeedLimitExceptCase = 0;     // slNoException, slExceptWeekend, slExceptSunday

  bool operator==(const TSpeedLimit&) const = default;
};

// The worker block with the column defaults of a new con row.
inline TWorkerSettings DefaultWorkerSettings() {
  TWorkerSettings w;
  w.RESENDINTERVAL = 14000;
  w.READTIMEOUT = 0;
  w.SENDBUFFERSIZE = 16384;
  w.RECONNECTINTERVAL = 4000;
  w.CACHESIZE = 200000;
  w.BACKUPONSHUTDOWN = 0;
  w.BackupOnShutdownCanUserCancel = 0;
  w.CUSTOMBLOCKSIZE = 0;
  w.LEVEL = 4;
  w.PRIORITY = 2;
  w.READRETRY = 2;
  w.READRETRYDELAY = 100;
  return w;
}

// The settings of one station (a row of con and its Tasks rows). Member defaults are the
// column defaults of a new row.
struct TSettings {
  bool Active = true;
  std::string DESCRIPT;  // at most 240 in the editor, 256 in the table
  bool BACKUPLOCKED = true;
  bool BACKUPLOCKEDCANSUSPEND = false;
  bool BACKUPLOCKEDCANCANCEL = false;
  bool BACKUPLOCKEDCANDELAY = false;
  bool BackupOnShutdownCanUserCancel = false;
  bool TIMESYNC = true;
  int32_t FRAGTHRESHOLD = 20971520;  // bytes
  int32_t FRAGSIZE = 10485760;       // bytes
  TTermsInfo Terms;                  // LASTTERM, NEXTTERM, NextTaskName
  TWorkerSettings Worker = DefaultWorkerSettings();
  TTaskList Tasks;
  TSpeedLimit SpeedLimit;
  bool NetworkWarnings = true;

  bool operator==(const TSettings&) const = default;
};

// A settings template: a con row named "." + name with DISPLAY false.
struct TSettingsPattern {
  std::string name;  // without the leading "."
  TSettings settings;

  bool operator==(const TSettingsPattern&) const = default;
};
using TPatternList = std::vector<TSettingsPattern>;

inline constexpr char TemplatePrefix = '.';
inline bool IsTemplateName(std::string_view station) {
  return !station.empty() && station.front() == TemplatePrefix;
}

// ---- Ranges and editor defaults ----------------------------------------------------------

struct ValueRange {
  int64_t min;
  int64_t max;
  bool Contains(int64_t v) const { return v >= min && v <= max; }
};

namespace settings_range {
inline constexpr ValueRange SpeedLimit{50, 1000000};  // kb/s, when on; step 100
inline constexpr int32_t SpeedLimitStep = 100;
inline constexpr ValueRange READTIMEOUT{0, 16777216};
inline constexpr ValueRange SENDBUFFERSIZE{0, 16777216};
inline constexpr ValueRange RECONNECTINTERVAL{0, 16777216};
inline constexpr ValueRange RESENDINTERVAL{0, 16777216};
inline constexpr ValueRange PRIORITY{0, 6};
inline constexpr ValueRange LEVEL{0, 9};
inline constexpr ValueRange CUSTOMBLOCKSIZE{0, 16777216};
inline constexpr ValueRange CACHESIZE{0, 1073741824};
inline constexpr ValueRange READRETRY{0, 255};
inline constexpr ValueRange READRETRYDELAY{0, 65535};
inline constexpr ValueRange FRAGTHRESHOLDKB{100, 2096128};  // edited in kB, stored × 1024
inline constexpr ValueRange FRAGSIZEKB{100, 2006128};       // edited in kB, stored × 1024
inline constexpr ValueRange ScheduleStep{1, 999};           // N days or N hours
inline constexpr ValueRange RotationBackup{1, 999};
inline constexpr ValueRange PeriodicallyFull{2, 999};
}  // namespace settings_range

namespace editor_default {
inline constexpr int32_t SpeedLimit = 4000;  // proposed when the limit is switched on
inline constexpr TDateTime SpeedLimitPeriodStart = 6.0 / 24;  // 06:00
inline constexpr TDateTime SpeedLimitPeriodStop = 18.0 / 24;  // 18:00
inline constexpr int32_t FRAGTHRESHOLDKB = 20480;
inline constexpr int32_t FRAGSIZEKB = 1024;
inline constexpr int32_t ScheduleStep = 1;
inline constexpr int32_t RotationBackup = 5;
inline constexpr int32_t PeriodicallyFull = 2;
inline constexpr TDateTime ScheduleTime = 8.0 / 24;  // server schedules start at 08:00
}  // namespace editor_default

// ---- Names -----------------------------------------------------------------------------

inline constexpr size_t MaxStationNameLength = 63;  // characters, as a worker may register
inline constexpr size_t MaxTaskNameLength = 25;     // in the editor
inline constexpr size_t MaxStoredTaskNameLength = 64;
inline constexpr size_t MaxTemplateNameLength = 15;
inline constexpr size_t MaxDescriptionLength = 240;  // in the editor
inline constexpr size_t MaxFolderLength = 260;       // DestationFolder, Comment

// ---- Failures ----------------------------------------------------------------------------

class ETaskException : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};
class ETaskHelperException : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};
class ETaskHelperRange : public ETaskHelperException {
 public:
  ETaskHelperRange() : ETaskHelperException("Indeks poza zakresem.") {}
};
class ETaskHelperNotFound : public ETaskHelperException {
 public:
  ETaskHelperNotFound() : ETaskHelperException("Brak określonego zadania.") {}
};
class ETaskHelperDuplicate : public ETaskHelperException {
 public:
  using ETaskHelperException::ETaskHelperException;
};

}  // namespace vtx
