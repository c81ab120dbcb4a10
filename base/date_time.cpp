#include "base/date_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace vtx {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's civil algorithms).
constexpr int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month, day;
};

constexpr CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// 0 = Sunday.
constexpr int WeekdayFromDays(int64_t z) {
  return static_cast<int>(z >= -4 ? (z + 4) % 7 : (z + 5) % 7 + 6);
}

constexpr int64_t kDelphiEpochDays = DaysFromCivil(1899, 12, 30);

bool IsLeapYear(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool ValidDate(int64_t y, int m, int d) {
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

bool ValidTime(int h, int mi, int s, int ms) {
  return h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60 && ms >= 0 && ms < 1000;
}

// Wall-clock fields of a moment in the local zone.
struct LocalFields {
  int64_t year;
  int month, day, hour, minute, second;
};

constexpr int64_t FloorDivide(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The C library consults the time zone on every local-time call, and a backup converts the
// times of tens of thousands of files, nearly all close to each other. So each thread keeps
// its last answers: the zone's offset for one quarter of an hour (zones change their offsets
// only at quarter hours) and the moment of one local hour. The answers belong to the zone
// named by TZ when they were found; another TZ asks the library anew.
constexpr int64_t kOffsetSpan = 900;

struct LocalTimeMemo {
  std::string zone;
  std::optional<int64_t> quarter;
  int64_t offset = 0;
  std::optional<LocalFields> hour;
  int64_t hour_moment = 0;
};

LocalTimeMemo& Memo() {
  thread_local LocalTimeMemo memo;
  const char* tz = std::getenv("TZ");
  const std::string_view zone = tz ? std::string_view(tz) : std::string_view("\1");
  if (memo.zone != zone) memo = LocalTimeMemo{std::string(zone), {}, 0, {}, 0};
  return memo;
}

std::optional<LocalFields> ToLocalFromLibrary(int64_t unix_seconds, int64_t* offset) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return std::nullopt;
  *offset = tm.tm_gmtoff;
  return LocalFields{
      int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<LocalFields> ToLocal(int64_t unix_seconds) {
  LocalTimeMemo& memo = Memo();
  const int64_t quarter = FloorDivide(unix_seconds, kOffsetSpan);
  if (memo.quarter != quarter) {
    int64_t offset = 0;
    auto fields = ToLocalFromLibrary(unix_seconds, &offset);
    if (!fields) return std::nullopt;
    memo.quarter = quarter;
    memo.offset = offset;
    return fields;
  }
  const int64_t local = unix_seconds + memo.offset;
  const int64_t days = FloorDivide(local, 86400);
  const int64_t in_day = local - days * 86400;
  const CivilDate date = CivilFromDays(days);
  return LocalFields{date.year,
                     static_cast<int>(date.month),
                     static_cast<int>(date.day),
                     static_cast<int>(in_day / 3600),
                     static_cast<int>(in_day / 60 % 60),
                     static_cast<int>(in_day % 60)};
}

bool SameFields(const LocalFields& a, const LocalFields& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

std::optional<int64_t> MakeTime(const LocalFields& f, int isdst) {
  struct tm tm {};
  tm.tm_year = static_cast<int>(f.year - 1900);
  tm.tm_mon = f.month - 1;
  tm.tm_mday = f.day;
  tm.tm_hour = f.hour;
  tm.tm_min = f.minute;
  tm.tm_sec = f.second;
  tm.tm_isdst = isdst;
  tm.tm_wday = -1;
  const time_t t = mktime(&tm);
  // mktime answers -1 both for failure and for one second before the epoch.
  if (t == static_cast<time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
  return static_cast<int64_t>(t);
}

// The moment of a local wall-clock time. In the hour repeated when the clocks go back the
// earlier moment is taken; a time inside the hour skipped in spring moves forward by the gap.
std::optional<int64_t> FromLocalByLibrary(const LocalFields& f) {
  std::optional<int64_t> best;
  for (int isdst : {1, 0}) {
    const auto t = MakeTime(f, isdst);
    if (!t) continue;
    const auto back = ToLocal(*t);
    if (back && SameFields(*back, f) && (!best || *t < *best)) best = t;
  }
  return best ? best : MakeTime(f, -1);
}

// The same through the moment of the local hour, checked by converting back: a time that does
// not exist or exists twice, or an hour with a change of offset in it, goes to the library.
std::optional<int64_t> FromLocal(const LocalFields& f) {
  const LocalFields hour{f.year, f.month, f.day, f.hour, 0, 0};
  LocalTimeMemo& memo = Memo();
  if (!memo.hour || !SameFields(*memo.hour, hour)) {
    const auto moment = FromLocalByLibrary(hour);
    if (!moment) return FromLocalByLibrary(f);
    memo.hour = hour;
    memo.hour_moment = *moment;
  }
  const int64_t guess = memo.hour_moment + f.minute * 60 + f.second;
  const auto back = ToLocal(guess);
  return back && SameFields(*back, f) ? std::optional<int64_t>(guess) : FromLocalByLibrary(f);
}

// Days since 1899-12-30 and milliseconds into the day of a date-time; the integral part is
// the day (also before the epoch, where the time is added as a negative fraction).
struct DayAndTime {
  int64_t day;
  int64_t ms;
};

DayAndTime SplitDateTime(TDateTime value) {
  if (!std::isfinite(value) || std::fabs(value) > 3.0e6) {
    throw EVTXBase("Invalid floating point date-time value");
  }
  int64_t day = static_cast<int64_t>(std::trunc(value));
  int64_t ms = std::llround(std::fabs(value - static_cast<double>(day)) * kMsPerDay);
  if (ms >= kMsPerDay) {
    ms -= kMsPerDay;
    day += value < 0 ? -1 : 1;
  }
  return {day, ms};
}

TDateTime JoinDateTime(int64_t day, int64_t ms) {
  const double fraction = static_cast<double>(ms) / kMsPerDay;
  return day < 0 ? static_cast<double>(day) - fraction : static_cast<double>(day) + fraction;
}

}  // namespace

TDateTime UnixToDateTime(int64_t unix_ms) {
  const int64_t seconds = FloorDivide(unix_ms, 1000);
  const int64_t ms = unix_ms - seconds * 1000;
  const auto f = ToLocal(seconds);
  if (!f) throw EVTXBase("Invalid date-time value");
  const int64_t day = DaysFromCivil(f->year, f->month, f->day) - kDelphiEpochDays;
  return JoinDateTime(day, ((f->hour * 60 + f->minute) * 60 + f->second) * 1000 + ms);
}

int64_t DateTimeToUnix(TDateTime value) {
  const auto [day, ms] = SplitDateTime(value);
  const CivilDate date = CivilFromDays(day + kDelphiEpochDays);
  const int64_t seconds_of_day = ms / 1000;
  const LocalFields f{date.year,
                      static_cast<int>(date.month),
                      static_cast<int>(date.day),
                      static_cast<int>(seconds_of_day / 3600),
                      static_cast<int>(seconds_of_day / 60 % 60),
                      static_cast<int>(seconds_of_day % 60)};
  const auto t = FromLocal(f);
  if (!t) throw EVTXBase("Invalid date-time value");
  return *t * 1000 + ms % 1000;
}

TDateTime Now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return UnixToDateTime(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int ms) {
  if (!ValidDate(year, month, day) || !ValidTime(hour, minute, second, ms)) {
    throw EVTXBase("Invalid argument to date encode");
  }
  const int64_t days = DaysFromCivil(year, month, day) - kDelphiEpochDays;
  return JoinDateTime(days, ((hour * 60 + minute) * 60 + second) * 1000LL + ms);
}

DateTimeParts DecodeDateTime(TDateTime value) {
  const auto [day, ms] = SplitDateTime(value);
  const int64_t epoch_day = day + kDelphiEpochDays;
  const CivilDate date = CivilFromDays(epoch_day);
  DateTimeParts parts{};
  parts.year = static_cast<int>(date.year);
  parts.month = static_cast<int>(date.month);
  parts.day = static_cast<int>(date.day);
  parts.hour = static_cast<int>(ms / 3'600'000);
  parts.minute = static_cast<int>(ms / 60'000 % 60);
  parts.second = static_cast<int>(ms / 1000 % 60);
  parts.ms = static_cast<int>(ms % 1000);
  parts.day_of_week = WeekdayFromDays(epoch_day) + 1;
  return parts;
}

int32_t UnixToDosTime(int64_t unix_seconds) {
  const auto f = ToLocal(unix_seconds);
  if (!f || f->year < 1980 || f->year > 2107) return -1;
  const uint32_t date = static_cast<uint32_t>(((f->year - 1980) << 9) | (f->month << 5) | f->day);
  const uint32_t time = static_cast<uint32_t>((f->hour << 11) | (f->minute << 5) | (f->second / 2));
  return static_cast<int32_t>((date << 16) | time);
}

int64_t DosTimeToUnix(uint32_t dos) {
  const int year = static_cast<int>(dos >> 25) + 1980;
  const int month = static_cast<int>((dos >> 21) & 0x0F);
  const int day = static_cast<int>((dos >> 16) & 0x1F);
  const int hour = static_cast<int>((dos >> 11) & 0x1F);
  const int minute = static_cast<int>((dos >> 5) & 0x3F);
  const int second = static_cast<int>(dos & 0x1F) * 2;
  if (!ValidDate(year, month, day) || !ValidTime(hour, minute, second, 0)) return -1;
  const auto t = FromLocal({year, month, day, hour, minute, second});
  return t ? *t : -1;
}

SystemTime UnixToSystemTime(int64_t unix_ms) {
  const int64_t days = FloorDivide(unix_ms, kMsPerDay);
  const int64_t ms = unix_ms - days * kMsPerDay;
  const CivilDate date = CivilFromDays(days);
  SystemTime t;
  t.year = static_cast<uint16_t>(date.year);
  t.month = static_cast<uint16_t>(date.month);
  t.day = static_cast<uint16_t>(date.day);
  t.day_of_week = static_cast<uint16_t>(WeekdayFromDays(days));
  t.hour = static_cast<uint16_t>(ms / 3'600'000);
  t.minute = static_cast<uint16_t>(ms / 60'000 % 60);
  t.second = static_cast<uint16_t>(ms / 1000 % 60);
  t.milliseconds = static_cast<uint16_t>(ms % 1000);
  return t;
}

int64_t SystemTimeToUnix(const SystemTime& t) {
  if (t.year < 1601 || !ValidDate(t.year, t.month, t.day) ||
      !ValidTime(t.hour, t.minute, t.second, t.milliseconds)) {
    return -1;
  }
  const int64_t days = DaysFromCivil(t.year, t.month, t.day);
  return days * kMsPerDay + ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.milliseconds;
}

std::string DateTimeText(TDateTime value) {
  const DateTimeParts p = DecodeDateTime(value);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour,
                p.minute, p.second);
  return text;
}

}  // namespace vtx
