// The term series of the backup tasks, the station summary of terms, task identities and the
// periodic-full rule.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "server/model/task_model.h"

namespace vtx {

// The first term of the series (kind, data) that lies strictly after `now`, counted from
// `start`. `start` 0 means today 00:00; `now` 0 means the current time. When `count` is given
// it receives the number of terms of the series that were passed over (0 when the first step
// already lies after `now`; -1 for kind 0, which returns `start` unchanged).
// Raises ETaskException "Niewłaściwy parametr %D podczas ustalania terminu." for a kind above
// 4, and for a series that could never pass `now` (a step of 0 or less for kinds 2 and 3, a
// start or `now` that is not a finite date).
TDateTime NextTermFrom(int kind, int32_t data, int32_t* count, TDateTime now, TDateTime start);

// Raises the ETaskException of NextTermFrom for a value that is not a date within
// 1899-12-30 … 9999-12-31.
void CheckTermDate(TDateTime value);

// NextTermFrom without its substitutions: `start` and `now` are taken as given. The server
// schedules share it.
TDateTime AdvanceTermSeries(int kind, int32_t data, int32_t* count, TDateTime now, TDateTime start);

// The first term of the task's series after now, counted from its NextTerm.
TDateTime NextTermOf(const TTask& task);

// The latest term of the task's series at or before `now`, counted back from its NextTerm, so
// that the series keeps its time of day and its rhythm: NextTerm itself when it is due already.
// A task run on demand, or a series without a term in the week before NextTerm (an empty
// weekday mask), raises the ETaskException of NextTermFrom.
TDateTime LatestTermAtOrBefore(const TTask& task, TDateTime now);

TTermsInfo TermsInfoOf(const TTaskList& list);

// The task named `name` (without regard to case); for an empty name the first default task.
// Raises EVTXNotFound when none matches.
TTask FindTask(const TTaskList& list, std::string_view name);

// ---- Identities --------------------------------------------------------------------------

// A random never-run identity 0 … NeverRunIdentityMax that no task of `others` holds.
TDateTime NewTaskIdentity(const TTaskList& others = {});
// LastTerm below NeverRunLimit: the task never ran.
inline bool NeverRan(TDateTime last_term) {
  return last_term < NeverRunLimit;
}
bool SameTaskIdentity(const TTask& a, const TTask& b);

// Gives every task whose LastTerm is at most NeverRunLimit (every task when `force`) a new
// never-run identity, then sorts and checks the list as TTaskHelper::Assign does.
void RenewIdentities(TTaskList& list, bool force);

// ---- Exact-time flag ---------------------------------------------------------------------

// The millisecond field of NextTerm is 1 when the task runs only at its exact time.
bool ExactTimeOnly(TDateTime next_term);
// NextTerm as the editor stores it: the date plus the start time with the millisecond field
// set to the flag. A result of 0 takes the date of `last_term` instead, or today's when that
// is 0 too.
TDateTime ComposeNextTerm(TDateTime date, TDateTime start_time, bool exact_time_only,
                          TDateTime last_term);

// ---- Periodic full backups ---------------------------------------------------------------

// Whether the backup about to start must be full under the task's PeriodicallyFull setting.
bool PeriodicFullDue(const TTask& task, TDateTime now);

// The anchor of the periodic full backups of kinds 3 and 4: kind 3 takes a time of day
// (`anchor`), kind 4 a weekday (1 Monday … 7 Sunday, anything else Monday). Other kinds give 0.
TDateTime PeriodAnchor(int kind, int32_t data, int32_t n, TDateTime anchor,
                       TDateTime epoch = PeriodEpoch);
// PeriodStart as stored from the editor: 0 for kinds 0, 1 and 2.
TDateTime PeriodStartFor(const TTask& task, TDateTime anchor);
// The anchors offered for kind 3: the start time and every time of day reached from it in
// steps of `hours` until the cycle returns to it.
std::vector<TDateTime> PeriodAnchorTimes(TDateTime start_time, int32_t hours);
// The anchors offered for kind 4: the chosen weekdays, 1 Monday … 7 Sunday.
std::vector<int> PeriodAnchorWeekdays(int32_t mask);

// ---- Archive names -----------------------------------------------------------------------

// The creation time read from an archive's name "(TASK)YYYYMMDDvtxHHNNSSZZZ.zip"; 0 when the
// name does not carry one.
TDateTime ArchiveTimeFromName(std::string_view path);

}  // namespace vtx
