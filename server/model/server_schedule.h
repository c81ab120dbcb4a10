// The schedule record of the server's own periodic work (replication, alerts, the update
// check): its next-term rule and its caption. Each user stores the three values beside its
// own switch and next term (for example REPREMOTESCHEDTYPE, REPREMOTESCHEDDATA,
// REPREMOTESCHEDTIME).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/date_time.h"
#include "server/model/task_model.h"

namespace vtx {

enum ServerScheduleKind : uint8_t {
  ssDaily = 0,
  ssEveryNDays = 1,
  ssEveryNHours = 2,
  ssWeekdays = 3,  // data: bit 0 Monday … bit 6 Sunday
};
inline constexpr uint8_t MaxServerScheduleKind = ssWeekdays;
inline constexpr std::string_view ServerScheduleKindCaptions[] = {
    "Codziennie", "Co określoną liczbę dni", "Co określoną liczbę godzin", "W dni tygodnia"};
inline constexpr std::string_view WeekdayAbbreviations[] = {"Pn", "Wt", "Śr", "Cz",
                                                            "Pi", "So", "Ni"};

// The least hour count the schedule editor accepts: the update check asks for 24, the others 1.
inline constexpr int32_t UpdateCheckMinimumHours = 24;
inline constexpr int32_t DefaultMinimumHours = 1;

struct ServerSchedule {
  uint8_t kind = ssDaily;
  int32_t data = 1;                               // N days, N hours or the weekday mask
  TDateTime time = editor_default::ScheduleTime;  // start time of day, 08:00

  bool operator==(const ServerSchedule&) const = default;
};
static_assert(sizeof(ServerSchedule) == 16);

// The first term of the schedule's series after `now`, counted from the date of `from` (today
// when `from` is 0) at the schedule's time. For the hourly kind a start still in the future
// is moved back one day first. Raises ETaskException for a kind above 3 and, like
// NextTermFrom, for a step that could never pass `now`.
TDateTime ScheduleNextTerm(const ServerSchedule& schedule, TDateTime from, TDateTime now);
// The same with the current time.
TDateTime ScheduleNextTerm(const ServerSchedule& schedule, TDateTime from);

// "Codziennie, o godz.: 08:00", "Co 3 dni, o godz.: 08:00", "Co 5 godz.",
// "Pn Śr , o godz.: 08:00". Empty for an unknown kind.
std::string ScheduleCaption(const ServerSchedule& schedule);

// The caption of a task's term in the task table: "Na żądanie", or the schedule caption with
// kind ScheduleType - 1 and the time of NextTerm, followed by ", +Przy zamykaniu systemu (%D)"
// when the task also runs at shutdown.
std::string TaskScheduleCaption(const TTask& task);

}  // namespace vtx
