// The system's time forms: DOS date-times (local time) in archives, date-times as days since
// 1899-12-30 (local time) in the catalog and texts, SYSTEMTIME (UTC) on the wire.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vtx {

struct SystemTime {  // the wire record: eight unsigned 16-bit fields, UTC
  uint16_t year = 0, month = 0, day_of_week = 0, day = 0, hour = 0, minute = 0, second = 0,
           milliseconds = 0;
};

using TDateTime = double;  // days since 1899-12-30 00:00 local time, time as the fraction

// Local wall-clock conversions through the system's tz database.
TDateTime UnixToDateTime(int64_t unix_ms);
int64_t DateTimeToUnix(TDateTime value);  // milliseconds
TDateTime Now();
TDateTime EncodeDateTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                         int ms = 0);
struct DateTimeParts {
  int year, month, day, hour, minute, second, ms, day_of_week;  // day_of_week: 1 = Sunday
};
DateTimeParts DecodeDateTime(TDateTime value);

// DOS date-time: date in the high 16 bits, time (2-second steps) in the low 16 bits, local time.
// Returns -1 for a time before 1980 or after 2107; times from 2044 on are negative numbers.
int32_t UnixToDosTime(int64_t unix_seconds);
int64_t DosTimeToUnix(uint32_t dos);  // -1 for an impossible date

SystemTime UnixToSystemTime(int64_t unix_ms);   // UTC
int64_t SystemTimeToUnix(const SystemTime& t);  // milliseconds; -1 when impossible

// "YYYY-MM-DD HH:NN:SS" of a date-time, for logs and texts.
std::string DateTimeText(TDateTime value);

}  // namespace vtx
