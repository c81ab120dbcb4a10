// The worker's decision, by the file list of earlier backups, whether an entry's content is
// unchanged and so is stored as a blind entry.
#pragma once

#include <cstdint>
#include <optional>

#include "common/archive/file_list.h"

namespace vtx {

class TStream;
struct DirItem;

// What the one-hour tolerance needs to know of the local time zone.
class IDaylightSavingClock {
 public:
  virtual ~IDaylightSavingClock() = default;
  virtual bool InDaylightSavingNow() const = 0;
  // This year's change to daylight saving time, nothing when the zone has none.
  virtual std::optional<TFileTime> ThisYearsDaylightSavingStart() const = 0;
};

// The system's time zone (tz database).
class SystemDaylightSavingClock : public IDaylightSavingClock {
 public:
  bool InDaylightSavingNow() const override;
  std::optional<TFileTime> ThisYearsDaylightSavingStart() const override;
};

// Whether a file of time t is unchanged by time against the record's time, with the one-hour
// tolerance for times that moved back by exactly one hour across this year's change.
bool UnchangedByTime(TFileTime record_time, TFileTime t, const IDaylightSavingClock& clock);

// Compares the entry with the list; when it is unchanged, turns it into a blind entry: no
// data (the source is cut to 0), DOS date and time 0, and a fragment keeps its check value.
// A fragment whose time or size differ has its CRC-16 computed into its attribute word.
// Answers whether the entry became blind.
bool ApplyEarlierBackup(const TFileDescriptionList& list, DirItem& item, TStream* source,
                        const IDaylightSavingClock& clock);

// ApplyEarlierBackup for a whole file (no fragment) before it is opened: the size is the one
// the walk found. Answers whether the entry became blind.
bool ApplyEarlierBackupBySize(const TFileDescriptionList& list, DirItem& item, int64_t size,
                              const IDaylightSavingClock& clock);

// What the worker and the tool both do with an entry about to be stored: ApplyEarlierBackup
// when there is a list, and a fragment stored with data gets its CRC-16 into its attribute
// word, also when there is no list yet, so that the next backup can tell its unchanged
// fragments without having them all again. Answers whether the entry became blind.
bool DecideByEarlierBackup(const TFileDescriptionList& list, DirItem& item, TStream* source,
                           const IDaylightSavingClock& clock);

// CRC-16 of a source read from its start in blocks of 64 KiB; the source is left at its start.
uint16_t SourceCrc16(TStream& source);

}  // namespace vtx
