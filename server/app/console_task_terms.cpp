#include "server/app/console_task_terms.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/errors.h"
#include "base/text_format.h"
#include "server/app/console_station_edit.h"
#include "server/catalog/station_edit.h"
#include "server/model/task_terms.h"

namespace vtx {
namespace {

constexpr TDateTime kMinute = 1.0 / 1440;
constexpr int kPlanFullCopies = 5;  // the plan ends after one more full copy than this
constexpr int kPlanShortest = 30;
constexpr int kPlanLongest = 255;

constexpr const char* kWeekdayNames[] = {"niedziela", "poniedziałek", "wtorek", "środa",
                                         "czwartek",  "piątek",       "sobota"};
constexpr const char* kMonthNames[] = {"stycznia", "lutego",       "marca",     "kwietnia",
                                       "maja",     "czerwca",      "lipca",     "sierpnia",
                                       "września", "października", "listopada", "grudnia"};

std::string TwoDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::string DateText(TDateTime value) {
  const DateTimeParts d = DecodeDateTime(value);
  return std::to_string(d.year) + "-" + TwoDigits(d.month) + "-" + TwoDigits(d.day);
}

std::string TimeText(TDateTime value) {
  const int minutes = static_cast<int>(std::lround((value - std::floor(value)) * 1440)) % 1440;
  return TwoDigits(minutes / 60) + ":" + TwoDigits(minutes % 60);
}

// The term as the editor shows it: its day, and its time of day rounded to the minute.
TDateTime EditedTerm(const TaskEdit& edit) {
  if (!edit.term_date) return 0;
  return ComposeNextTerm(*edit.term_date, edit.start_time, edit.exact_time_only, 0);
}

std::string PlanText(const TTask& task, int number, TDateTime term) {
  switch (task.ScheduleType) {
    case stEveryNHours:
      return TimeText(term) + ", " + LongDateText(term);
    case stWeekdays:
      return LongDateText(term);
    default:
      return FormatText("Kopia nr %D", {number}) + " ~" + LongDateText(term);
  }
}

std::vector<PlanEntry> PlanOnDemand(int32_t n, int limit) {
  std::vector<PlanEntry> plan;
  int fulls = 0;
  for (int i = 1; i <= limit && fulls <= kPlanFullCopies; ++i) {
    const bool full = i % n == 0;
    fulls += full;
    plan.push_back({FormatText("Kopia nr %D", {i}), full});
  }
  return plan;
}

// Each backup starts a minute after its term; whether it is full is decided then, for the
// hourly and weekday kinds by the terms counted from PeriodStart.
std::vector<PlanEntry> PlanOfTerms(const TTask& task, int32_t n, int limit) {
  const bool counted = task.ScheduleType == stEveryNHours || task.ScheduleType == stWeekdays;
  std::vector<PlanEntry> plan;
  TDateTime term = task.NextTerm;
  int fulls = 0;
  for (int i = 1; i <= limit && fulls <= kPlanFullCopies; ++i) {
    int32_t count = -1;
    const TDateTime next = NextTermFrom(task.ScheduleType, task.ScheduleData, &count,
                                        term + kMinute, counted ? task.PeriodStart : task.NextTerm);
    const bool full = counted ? count >= 1 && count % n == 0 : i % n == 0;
    fulls += full;
    plan.push_back({PlanText(task, i, term), full});
    term = next;
  }
  return plan;
}

}  // namespace

std::string LongDateText(TDateTime value) {
  const DateTimeParts d = DecodeDateTime(value);
  return std::string(kWeekdayNames[(d.day_of_week + 6) % 7]) + ", " + std::to_string(d.day) + " " +
         kMonthNames[d.month - 1] + " " + std::to_string(d.year);
}

nlohmann::json ProposedTerm(const nlohmann::json& request, TDateTime now) {
  const TaskEdit edit = ParseTaskEdit(request);
  const std::string rule = request.value("rule", "");
  const TTask& t = edit.task;
  if (rule == "first") {
    const TDateTime first = NextTermFrom(t.ScheduleType, t.ScheduleData, nullptr, now, now);
    return {{"date", DateText(first)}, {"time", TimeText(edit.start_time)}};
  }
  if (rule != "next") throw EVTXBase("Niepoprawne zapytanie: nieznana reguła terminu.");
  const TDateTime edited = EditedTerm(edit);
  if (t.ScheduleType == stOnDemand || edited == 0)
    return {{"date", DateText(edited == 0 ? now : edited)}, {"time", TimeText(edit.start_time)}};
  const TDateTime next = NextTermFrom(t.ScheduleType, t.ScheduleData, nullptr, now, edited);
  return {{"date", DateText(next)}, {"time", TimeText(next)}};
}

std::vector<PlanEntry> FullBackupPlan(const TTask& task) {
  const int32_t n = task.PeriodicallyFull;
  std::vector<PlanEntry> plan;
  if (n >= 1) {
    const int limit =
        static_cast<int>(std::clamp<int64_t>(int64_t{n} * 2, kPlanShortest, kPlanLongest));
    try {
      plan = task.ScheduleType == stOnDemand ? PlanOnDemand(n, limit) : PlanOfTerms(task, n, limit);
    } catch (const EVTXBase&) {
      plan.clear();
    }
  }
  if (std::none_of(plan.begin(), plan.end(), [](const PlanEntry& e) { return e.full; }))
    plan = {{kPlanFailedText, false}};
  return plan;
}

nlohmann::json FullBackupPlanView(const nlohmann::json& request, TDateTime now) {
  const TTask task = TaskAsEdited(nullptr, ParseTaskEdit(request), now);
  const std::vector<PlanEntry> plan = FullBackupPlan(task);
  nlohmann::json entries = nlohmann::json::array();
  for (const PlanEntry& e : plan) entries.push_back({{"text", e.text}, {"full", e.full}});
  return {{"entries", entries}, {"failed", plan.size() == 1 && plan[0].text == kPlanFailedText}};
}

}  // namespace vtx
