/*
 * Compares entries with the records of earlier backups and turns unchanged ones into blind
 * entries. DecideByEarlierBackup serves a source that is already open, ApplyEarlierBackupBySize a
 * whole file that is not; both paths look the record up by ListNameOfEntry and judge times by
 * UnchangedByTime. The entry's internal_attributes steers the choice: 0 is a whole file, another
 * value a fragment, and 1 a fragment whose check value is not yet filled in.
 */
#include "common/archive/blind_decision.h"

#include <ctime>
#include <vector>

#include "common/archive/zip_writer.h"
#include "common/stream.h"

namespace vtx {
namespace {

bool IsDst(time_t t) {
  struct tm parts {};
  return localtime_r(&t, &parts) && parts.tm_isdst > 0;
}

time_t StartOfYear(int year) {
  struct tm parts {};
  parts.tm_year = year - 1900;
  parts.tm_mday = 1;
  // Lets mktime work out whether daylight saving applies on 1 January, as it does in southern
  // zones.
  parts.tm_isdst = -1;
  return mktime(&parts);
}

}  // namespace

bool SystemDaylightSavingClock::InDaylightSavingNow() const {
  return IsDst(time(nullptr));
}

// The first moment of the year that is in daylight saving time, found by a day-by-day walk
// and then a binary search down to the second.
std::optional<TFileTime> SystemDaylightSavingClock::ThisYearsDaylightSavingStart() const {
  time_t now = time(nullptr);
  struct tm parts {};
  if (!localtime_r(&now, &parts)) return std::nullopt;
  time_t begin = StartOfYear(parts.tm_year + 1900);
  time_t end = StartOfYear(parts.tm_year + 1901);
  if (begin == -1 || end == -1) return std::nullopt;
  time_t before = begin;
  // A year that begins in daylight saving time is not taken for a start; the walk goes on until
  // that period ends and the next one begins.
  bool was_dst = IsDst(begin);
  for (time_t t = begin + 86400; t < end; t += 86400) {
    bool dst = IsDst(t);
    if (dst && !was_dst) {
      time_t low = before, high = t;
      // Throughout, low is outside daylight saving time and high inside it. A day of 86400 seconds
      // takes about 17 halvings until they are one second apart, and high is then the first second
      // inside.
      while (high - low > 1) {
        time_t mid = low + (high - low) / 2;
        (IsDst(mid) ? high : low) = mid;
      }
      return UnixToFileTime(high);
    }
    was_dst = dst;
    before = t;
  }
  return std::nullopt;
}

bool UnchangedByTime(TFileTime record_time, TFileTime t, const IDaylightSavingClock& clock) {
  if (record_time >= t) return true;
  // Here t is later than the record, so the difference is positive. A record of 12:00 and a file
  // of 13:00 pass if daylight saving is on now and the file's time lies before this year's start;
  // 13:01 fails at once.
  if (t - record_time != kOneHourFileTime) return false;
  if (!clock.InDaylightSavingNow()) return false;
  auto start = clock.ThisYearsDaylightSavingStart();
  return start.has_value() && t < *start;
}

uint16_t SourceCrc16(TStream& source) {
  source.Seek(0, SeekOrigin::kBeginning);
  Crc16 crc;
  std::vector<uint8_t> block(65536);
  while (size_t n = source.Read(block.data(), block.size())) crc.Update({block.data(), n});
  source.Seek(0, SeekOrigin::kBeginning);
  return crc.Value();
}

bool ApplyEarlierBackup(const TFileDescriptionList& list, DirItem& item, TStream* source,
                        const IDaylightSavingClock& clock) {
  TFileTime t = DosTimeToFileTime(item.dos_time);
  size_t index = 0;
  if (!list.Find(ListNameOfEntry(item.name), index)) return false;
  const TFileDescription& record = list.At(index);
  bool unchanged = UnchangedByTime(record.time, t, clock);
  // Without a source, the time alone decides.
  if (source) {
    uint64_t size = static_cast<uint64_t>(source->Size());
    if (item.internal_attributes == 0) {
      unchanged = unchanged && size == record.size;
    } else if (!(unchanged && size == record.SizeLow())) {
      item.internal_attributes = SourceCrc16(*source);
      unchanged = item.internal_attributes == record.SizeHigh();
    }
  }
  if (!unchanged) return false;
  if (source) source->SetSize(0);
  item.dos_time = 0;
  // Time and length matched, so no CRC was computed; the recorded one is carried over in place of
  // the marker.
  if (item.internal_attributes == 1)
    item.internal_attributes = static_cast<uint16_t>(record.SizeHigh());
  return true;
}

bool ApplyEarlierBackupBySize(const TFileDescriptionList& list, DirItem& item, int64_t size,
                              const IDaylightSavingClock& clock) {
  size_t index = 0;
  // Fragments are turned away, since judging them may need their data.
  if (item.internal_attributes != 0 || !list.Find(ListNameOfEntry(item.name), index)) return false;
  const TFileDescription& record = list.At(index);
  if (static_cast<uint64_t>(size) != record.size ||
      !UnchangedByTime(record.time, DosTimeToFileTime(item.dos_time), clock))
    return false;
  item.dos_time = 0;
  return true;
}

bool DecideByEarlierBackup(const TFileDescriptionList& list, DirItem& item, TStream* source,
                           const IDaylightSavingClock& clock) {
  if (list.Count() > 0 && ApplyEarlierBackup(list, item, source, clock)) return true;
  // The marker is still there when the list was empty or had no such name. If ApplyEarlierBackup
  // already computed the CRC, the source is normally not read again.
  if (source && item.internal_attributes == 1) item.internal_attributes = SourceCrc16(*source);
  return false;
}

}  // namespace vtx
