/*
 * Computes the next term of periodic work and words schedules for display. A term starts from a
 * date joined to the schedule's time of day, and AdvanceTermSeries then steps it past the current
 * time. Tasks share the captions: their schedule type is one higher than the kind used here, so
 * one is added or subtracted where the two meet.
 */
#include "server/model/server_schedule.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text_format.h"
#include "server/model/task_terms.h"

namespace vtx {

namespace {

constexpr int64_t kMsPerDay = 86'400'000;

int64_t MsOfDay(TDateTime value) {
  const DateTimeParts t = DecodeDateTime(value);
  return ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000 + t.ms;
}

std::string ClockText(TDateTime value) {
  const DateTimeParts t = DecodeDateTime(value);
  return fmt::format("{:02}:{:02}", t.hour, t.minute);
}

std::string WeekdaysText(int32_t mask) {
  std::string text;
  for (int bit = 0; bit < 7; ++bit) {
    // Bit 0 is "Pn", so mask 0b101 gives "Pn Śr " with a space after each day.
    if (mask & (1 << bit)) text += std::string(WeekdayAbbreviations[bit]) + " ";
  }
  return text;
}

}  // namespace

TDateTime ScheduleNextTerm(const ServerSchedule& schedule, TDateTime from, TDateTime now) {
  if (schedule.kind > MaxServerScheduleKind) {
    throw ETaskException(
        FormatText("Niewłaściwy parametr %D podczas ustalania terminu.", {schedule.kind}));
  }
  CheckTermDate(now);
  CheckTermDate(from);
  const double base_day = std::floor(from == 0 ? now : from);
  // Day and time are added as whole milliseconds and divided once, which keeps fractions of a day
  // from gathering rounding errors.
  const int64_t start_ms = std::llround(base_day) * kMsPerDay + MsOfDay(schedule.time);
  TDateTime start = static_cast<double>(start_ms) / kMsPerDay;
  // Asked at 07:00 with a start of 08:00 and a step of 5 hours, the series begins yesterday at
  // 08:00 and reaches 09:00 today. Without the move, the hours before today's start would get no
  // term. Other kinds keep their start.
  if (schedule.kind == ssEveryNHours && start > now) {
    start = static_cast<double>(start_ms - kMsPerDay) / kMsPerDay;
  }
  return AdvanceTermSeries(schedule.kind + 1, schedule.data, nullptr, now, start);
}

TDateTime ScheduleNextTerm(const ServerSchedule& schedule, TDateTime from) {
  return ScheduleNextTerm(schedule, from, Now());
}

std::string ScheduleCaption(const ServerSchedule& schedule) {
  std::string text;
  switch (schedule.kind) {
    case ssDaily:
      text = "Codziennie";
      break;
    case ssEveryNDays:
      text =
          schedule.data == 1 ? std::string("Codziennie") : FormatText("Co %D dni", {schedule.data});
      break;
    case ssEveryNHours:
      // Returns early because the hourly caption shows no time of day.
      return FormatText("Co %D godz.", {schedule.data});
    case ssWeekdays:
      text = WeekdaysText(schedule.data);
      break;
    default:
      return {};
  }
  return text + ", o godz.: " + ClockText(schedule.time);
}

std::string TaskScheduleCaption(const TTask& task) {
  // On demand has no matching schedule kind, so it is answered before one is subtracted.
  std::string text = task.ScheduleType == stOnDemand
                         ? std::string("Na żądanie")
                         : ScheduleCaption({static_cast<uint8_t>(task.ScheduleType - 1),
                                            task.ScheduleData, task.NextTerm});
  if (task.BackOnShutdown > 0) {
    text += ", +" + FormatText("Przy zamykaniu systemu (%D)", {task.BackOnShutdown});
  }
  return text;
}

}  // namespace vtx
