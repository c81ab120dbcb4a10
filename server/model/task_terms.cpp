/*
 * Works out when backup tasks run, which of their backups must be full, and which never-run
 * identity a task gets. NextTermFrom replaces zero arguments by the clock and hands over to
 * AdvanceTermSeries, which checks the dates, turns them into milliseconds, steps through
 * EvenSeries or WeekdaySeries and turns the result back into days. PeriodAnchor walks the same
 * series to find a PeriodStart, from which PeriodicFullDue later counts terms. Identities are
 * whole day numbers kept in LastTerm, so giving out a new one needs the list of those in use.
 */
#include "server/model/task_terms.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <random>

#include "base/text_format.h"
#include "server/model/task_helper.h"
#include "server/model/task_names.h"

namespace vtx {

namespace {

// Terms are reckoned in whole milliseconds of local wall-clock time, so that adding days or
// hours never drifts and the millisecond that carries the exact-time flag survives every step.
constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kMsPerHour = 3'600'000;
constexpr int64_t kMsPerWeek = 7 * kMsPerDay;
// Terms stay within 1899-12-30 … 9999-12-31.
constexpr TDateTime kEndOfCalendar = 2958466.0;
constexpr int kAnchorStepLimit = 64;

// A double of days rarely holds a millisecond exactly, hence the rounding. The value must be
// finite, which is why the series code calls CheckTermDate first.
int64_t ToMs(TDateTime value) {
  return std::llround(value * kMsPerDay);
}
TDateTime FromMs(int64_t ms) {
  return static_cast<double>(ms) / kMsPerDay;
}
// The second remainder brings negative values into range: -1 becomes 86,399,999.
int64_t MsOfDay(int64_t ms) {
  return ((ms % kMsPerDay) + kMsPerDay) % kMsPerDay;
}
// Example: 2024-01-01 is day 45292, and (45292 + 5) % 7 = 0, a Monday. Needs ms >= 0, since a
// negative remainder would give no weekday.
int MondayBasedWeekday(int64_t ms) {  // 0 Monday … 6 Sunday; day 0 was a Saturday
  return static_cast<int>((ms / kMsPerDay + 5) % 7);
}

[[noreturn]] void RaiseBadKind(int kind) {
  throw ETaskException(FormatText("Niewłaściwy parametr %D podczas ustalania terminu.", {kind}));
}

}  // namespace

// The upper bound is exclusive: 2958465 is the last day accepted.
void CheckTermDate(TDateTime value) {
  if (!(std::isfinite(value) && value >= 0 && value < kEndOfCalendar)) {
    throw ETaskException(
        FormatText("Niewłaściwa data %G podczas ustalania terminu - termin nie zostanie "
                   "nigdy osiągnięty.",
                   {value}));
  }
}

namespace {

// A result of 0 tells AdvanceTermSeries to go by weekdays. An empty mask gives eight days, the
// distance WeekdayStep would cover before giving up on it.
int64_t StepLength(int kind, int32_t data) {
  const int64_t step = kind == stDaily         ? kMsPerDay
                       : kind == stEveryNDays  ? int64_t{data} * kMsPerDay
                       : kind == stEveryNHours ? int64_t{data} * kMsPerHour
                       : (data & 0x7F) == 0    ? 8 * kMsPerDay  // weekdays, empty mask
                                               : 0;
  // The kind is tested as well because 0 is a regular result for weekdays.
  if (step <= 0 && (kind == stEveryNDays || kind == stEveryNHours)) {
    throw ETaskException(
        FormatText("Niewłaściwy krok terminu %D podczas ustalania terminu - krok musi być "
                   "większy od zera.",
                   {data}));
  }
  return step;
}

// `steps` counts the terms from the first one after the start up to `ms`; the start itself is not
// counted.
struct SeriesPoint {
  int64_t ms;
  int64_t steps;
};

// The first term start + k × step (k >= 1) that lies after `now`.
SeriesPoint EvenSeries(int64_t start, int64_t step, TDateTime now) {
  const int64_t now_ms = ToMs(now);
  // From day 1 08:00 in daily steps with now at day 5 09:00, k = 4 + 1 = 5, which is day 6 08:00.
  // A start still ahead gives k = 1, so the start is not returned. Rounding can put `now` on the
  // other side of a term, so the two loops correct k by comparing unrounded days: a few
  // microseconds before a term, k comes out one too high and the first loop lowers it.
  int64_t k = now_ms > start ? (now_ms - start) / step + 1 : 1;
  while (k > 1 && FromMs(start + (k - 1) * step) > now) --k;
  while (FromMs(start + k * step) <= now) ++k;
  return {start + k * step, k};
}

int64_t WeekdayStep(int64_t ms, unsigned mask) {
  ms += kMsPerDay;
  // The bound ends the search for an empty mask too: one day plus seven more.
  for (int checked = 0; checked < 7 && (mask & (1u << MondayBasedWeekday(ms))) == 0; ++checked) {
    ms += kMsPerDay;
  }
  return ms;
}

// Every week holds exactly one term per chosen weekday, so whole weeks well before `now` are
// skipped by counting.
SeriesPoint WeekdaySeries(int64_t start, unsigned mask, TDateTime now) {
  SeriesPoint point{start, 0};
  const int64_t now_ms = ToMs(now);
  if (now_ms - start > 2 * kMsPerWeek) {
    // One week less than fits is skipped, so the loop below still steps up to `now` itself. A gap
    // of 20 days gives 20 / 7 - 1 = 1 week; with two weekdays chosen that adds 2 steps. Whole
    // weeks leave the weekday unchanged.
    const int64_t weeks = (now_ms - start) / kMsPerWeek - 1;
    point.ms += weeks * kMsPerWeek;
    point.steps += weeks * std::popcount(mask);
  }
  do {
    point.ms = WeekdayStep(point.ms, mask);
    ++point.steps;
  } while (FromMs(point.ms) <= now);
  return point;
}

bool IsMultiple(int64_t count, int64_t n) {
  return n == 0 ? count == 0 : count % n == 0;
}

bool SameTimeOfDay(TDateTime value, int64_t anchor_ms_of_day) {
  const int64_t diff = std::llabs(MsOfDay(ToMs(value)) - anchor_ms_of_day);
  // The second test joins the ends of the day: 23:59:59.999 and 00:00 differ by 86,399,999 ms but
  // are neighbours.
  return diff <= 1 || diff >= kMsPerDay - 1;
}

int IsoWeekday(TDateTime value) {
  return MondayBasedWeekday(ToMs(value)) + 1;
}

// The never-run identities that tasks of the list hold already.
std::vector<bool> TakenIdentities(const TTaskList& tasks) {
  std::vector<bool> taken(NeverRunIdentityMax + 1, false);
  for (const TTask& task : tasks) {
    const double nearest = std::round(task.LastTerm);
    // The range test has to precede the cast, as it keeps the index inside `taken`. A LastTerm
    // with a real fraction, such as 5.4, holds no identity.
    if (nearest >= 0 && nearest <= NeverRunIdentityMax &&
        std::fabs(task.LastTerm - nearest) < SameIdentityTolerance) {
      taken[static_cast<size_t>(nearest)] = true;
    }
  }
  return taken;
}

}  // namespace

TDateTime AdvanceTermSeries(int kind, int32_t data, int32_t* count, TDateTime now,
                            TDateTime start) {
  // Set before anything can throw, so a refused call leaves -1 behind.
  if (count) *count = -1;
  if (kind < stOnDemand || kind > MaxScheduleType) RaiseBadKind(kind);
  // Returns ahead of the date checks: a task on demand keeps its start whatever it is.
  if (kind == stOnDemand) return start;
  CheckTermDate(start);
  CheckTermDate(now);
  const int64_t step = StepLength(kind, data);
  const SeriesPoint point =
      step > 0 ? EvenSeries(ToMs(start), step, now) : WeekdaySeries(ToMs(start), data & 0x7F, now);
  const TDateTime term = FromMs(point.ms);
  // Both inputs may be valid dates and the step still lead past the end of the calendar.
  CheckTermDate(term);
  // The last step lands after `now` and was not passed over: daily from 1 January 08:00 with now
  // at 5 January 09:00 takes 5 steps and gives 4.
  if (count) *count = static_cast<int32_t>(point.steps - 1);
  return term;
}

TDateTime NextTermFrom(int kind, int32_t data, int32_t* count, TDateTime now, TDateTime start) {
  if (count) *count = -1;
  if (kind < stOnDemand || kind > MaxScheduleType) RaiseBadKind(kind);
  // Zero means "not given" here, so a caller who means 1899-12-30 00:00 itself has to use
  // AdvanceTermSeries.
  if (start == 0) start = std::floor(Now());
  if (now == 0) now = Now();
  return AdvanceTermSeries(kind, data, count, now, start);
}

TDateTime NextTermOf(const TTask& task) {
  return NextTermFrom(task.ScheduleType, task.ScheduleData, nullptr, 0, task.NextTerm);
}

TDateTime LatestTermAtOrBefore(const TTask& task, TDateTime now) {
  CheckTermDate(now);
  CheckTermDate(task.NextTerm);
  if (task.NextTerm <= now) return task.NextTerm;
  const auto bad = [&task] {
    return ETaskException(
        FormatText("Niewłaściwy parametr %D podczas ustalania terminu.", {task.ScheduleType}));
  };
  double period = 0;  // days
  switch (task.ScheduleType) {
    case stDaily:
      period = 1;
      break;
    case stEveryNDays:
      period = task.ScheduleData;
      break;
    case stEveryNHours:
      period = task.ScheduleData / 24.0;
      break;
    case stWeekdays:
      // Back day by day to a chosen weekday (bit 0 Monday … bit 6 Sunday) at or before now.
      for (int back = 1; back <= 7 + static_cast<int>(task.NextTerm - now); ++back) {
        const TDateTime term = task.NextTerm - back;
        const int sunday_first = DecodeDateTime(term).day_of_week;  // 1 = Sunday
        // Turns 1 = Sunday into the mask's bit: Sunday gives (1 + 5) % 7 = 6, Monday (2 + 5) % 7 =
        // 0.
        if (term <= now && (task.ScheduleData >> ((sunday_first + 5) % 7) & 1)) return term;
      }
      throw bad();
    default:
      throw bad();
  }
  if (period <= 0) throw bad();
  // Rounding up reaches a term at or before `now`. Every 3 days with NextTerm 1.94 days ahead:
  // ceil(0.65) = 1, so one period back.
  return task.NextTerm - std::ceil((task.NextTerm - now) / period) * period;
}

TTermsInfo TermsInfoOf(const TTaskList& list) {
  TTermsInfo info;
  info.NextTerm = NoNextTerm;
  for (const TTask& task : list) {
    // The test for 0 lets the first task fill the empty summary. Otherwise a tie keeps the earlier
    // task, as the comparison is strict.
    if (task.LastTerm > info.LastTerm || info.LastTerm == 0) {
      info.LastTerm = task.LastTerm;
      info.LastTaskName = task.TaskName;
    }
    if (task.ScheduleType != stOnDemand && task.NextTerm < info.NextTerm) {
      info.NextTerm = task.NextTerm;
      info.NextTaskName = task.TaskName;
    }
  }
  return info;
}

TTask FindTask(const TTaskList& list, std::string_view name) {
  for (const TTask& task : list) {
    if (name.empty() ? task.TaskDefault : SameName(task.TaskName, name)) return task;
  }
  throw EVTXNotFound();
}

TDateTime NewTaskIdentity(const TTaskList& others) {
  const std::vector<bool> taken = TakenIdentities(others);
  std::random_device seed;
  std::mt19937 generator(seed());
  std::uniform_int_distribution<int32_t> pick(0, NeverRunIdentityMax);
  // Random draws find a free number quickly while few are taken; the scan after them finds one in
  // a nearly full list for certain.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int32_t identity = pick(generator);
    if (!taken[identity]) return identity;
  }
  for (int32_t identity = 0; identity <= NeverRunIdentityMax; ++identity) {
    if (!taken[identity]) return identity;
  }
  return pick(generator);  // every identity is taken: a station never holds that many tasks
}

bool SameTaskIdentity(const TTask& a, const TTask& b) {
  return std::fabs(a.LastTerm - b.LastTerm) < SameIdentityTolerance;
}

void RenewIdentities(TTaskList& list, bool force) {
  // Works on a copy: Assign may throw, and the caller's list must then stay as it was.
  TTaskList renewed = list;
  for (TTask& task : renewed) {
    // Passing `renewed` itself makes the identities given out earlier in this loop count as taken,
    // so two tasks do not get the same one.
    if (force || task.LastTerm <= NeverRunLimit) task.LastTerm = NewTaskIdentity(renewed);
  }
  TTaskHelper helper;
  helper.Assign(std::move(renewed));
  list = helper.Tasks();
}

bool ExactTimeOnly(TDateTime next_term) {
  try {
    return DecodeDateTime(next_term).ms == 1;
  } catch (const EVTXBase&) {
    return false;
  }
}

TDateTime ComposeNextTerm(TDateTime date, TDateTime start_time, bool exact_time_only,
                          TDateTime last_term) {
  const DateTimeParts day = DecodeDateTime(date);
  const DateTimeParts time = DecodeDateTime(start_time);
  // The date comes from `date` and the time from `start_time`; the milliseconds of both are
  // dropped in favour of the flag.
  const TDateTime composed = EncodeDateTime(day.year, day.month, day.day, time.hour, time.minute,
                                            time.second, exact_time_only ? 1 : 0);
  if (composed != 0) return composed;
  const TDateTime last_day = std::trunc(last_term);
  return last_day != 0 ? last_day : std::floor(Now());
}

bool PeriodicFullDue(const TTask& task, TDateTime now) {
  const int32_t n = task.PeriodicallyFull;
  if (n <= 0) return false;
  switch (task.ScheduleType) {
    case stOnDemand:
    case stDaily:
    case stEveryNDays:
      return task.DiffCount >= n;
    default: {
      int32_t count = -1;
      NextTermFrom(task.ScheduleType, task.ScheduleData, &count, now, task.PeriodStart);
      // The lower bound matters because 0 % n is 0 and would call for a full backup before a
      // single term has passed. Every 6 hours with n = 4 from midnight: at 00:30 the next day 4
      // terms have passed, so it is due.
      return count >= 1 && count % n == 0;
    }
  }
}

TDateTime PeriodAnchor(int kind, int32_t data, int32_t n, TDateTime anchor, TDateTime epoch) {
  if (kind != stEveryNHours && kind != stWeekdays) return 0;
  const int64_t anchor_ms = MsOfDay(ToMs(anchor));
  int anchor_weekday = kind == stWeekdays ? static_cast<int>(anchor) : 0;
  if (anchor_weekday < 1 || anchor_weekday > 7) anchor_weekday = 1;
  TDateTime current = kind == stEveryNHours ? FromMs(ToMs(std::floor(epoch)) + anchor_ms) : epoch;
  // The series reaches every time of day of its cycle within 24 steps and every chosen weekday
  // within 7; an anchor it never reaches would keep the search going for ever.
  for (int step = 0; step < kAnchorStepLimit; ++step) {
    int32_t count = -1;
    // `epoch` stays the "now" of each call while `current` moves on, so from a point at or after
    // the epoch a call advances by one term and gives count 0.
    current = AdvanceTermSeries(kind, data, &count, epoch, current);
    const bool accepted = kind == stEveryNHours ? SameTimeOfDay(current, anchor_ms)
                                                : IsoWeekday(current) == anchor_weekday;
    // Marks a term that misses the anchor: with n = 4, -1 % 4 is -1 and not 0, so the search goes
    // on.
    if (!accepted) count = -1;
    if (IsMultiple(count, n)) return current;
  }
  throw ETaskException(
      "Nie można wyznaczyć początku okresu pełnych kopii - wybrany termin nie należy do "
      "harmonogramu zadania.");
}

TDateTime PeriodStartFor(const TTask& task, TDateTime anchor) {
  return PeriodAnchor(task.ScheduleType, task.ScheduleData, task.PeriodicallyFull, anchor);
}

std::vector<TDateTime> PeriodAnchorTimes(TDateTime start_time, int32_t hours) {
  // Throws for 0 or fewer hours before the loop starts.
  const int64_t step = StepLength(stEveryNHours, hours);
  const int64_t first = MsOfDay(ToMs(start_time));
  std::vector<TDateTime> times{FromMs(first)};
  // Adding a fixed step around the day must lead back to the first time: 6 hours give 4 times, 5
  // hours give 24, 48 hours give one. They are listed in the order reached, not sorted.
  for (int64_t t = MsOfDay(first + step); t != first; t = MsOfDay(t + step)) {
    times.push_back(FromMs(t));
  }
  return times;
}

std::vector<int> PeriodAnchorWeekdays(int32_t mask) {
  std::vector<int> days;
  for (int bit = 0; bit < 7; ++bit) {
    if (mask & (1 << bit)) days.push_back(bit + 1);
  }
  return days;
}

namespace {

bool ReadDigits(std::string_view text, size_t at, size_t length, int& value) {
  if (at + length > text.size()) return false;
  value = 0;
  for (char c : text.substr(at, length)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

TDateTime ArchiveTimeFromName(std::string_view path) {
  // The folder is cut off so that a ")" in it is not taken for the end of the task name.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t p = name.find(')');
  if (p == std::string_view::npos || name.size() < 18) return 0;
  int year, month, day, hour, minute, second, ms;
  // Positions count from the ")" because the task name varies in length. The date takes p + 1 to p
  // + 8, three characters are passed over, and the time begins at p + 12.
  if (!ReadDigits(name, p + 1, 4, year) || !ReadDigits(name, p + 5, 2, month) ||
      !ReadDigits(name, p + 7, 2, day) || !ReadDigits(name, p + 12, 2, hour) ||
      !ReadDigits(name, p + 14, 2, minute) || !ReadDigits(name, p + 16, 2, second) ||
      !ReadDigits(name, p + 18, 3, ms)) {
    return 0;
  }
  // The digits may still form no date, such as month 13; that counts as a name without a time.
  try {
    return EncodeDateTime(year, month, day, hour, minute, second, ms);
  } catch (const EVTXBase&) {
    return 0;
  }
}

}  // namespace vtx
