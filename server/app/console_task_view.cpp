#include "server/app/console_task_view.h"

#include <algorithm>

#include "base/strings.h"
#include "server/model/server_schedule.h"

namespace vtx {
namespace {

constexpr TDateTime kFirstShownTerm = 28267;
constexpr TDateTime kLastShownTerm = 73192.3333333333;

// "ddddd t": the date and the time to the minute.
std::string TermText(TDateTime term) {
  if (term < kFirstShownTerm) return "---";
  return DateTimeText(term).substr(0, 16);
}

bool NextTermShown(const TTask& task) {
  return task.ScheduleType != stOnDemand && task.NextTerm >= kFirstShownTerm &&
         task.NextTerm < kLastShownTerm;
}

// A term that the table shows as "---" is in no range.
bool InRange(const std::optional<DateRange>& range, bool shown, TDateTime term, TDateTime now) {
  return !range || (shown && BoundsOf(*range, now).Contains(term));
}

}  // namespace

std::optional<PeerSnapshot> SnapshotOf(const TWorkerPeerList& peers, const std::string& name) {
  WorkerPeerRef peer = peers.Find(name);
  if (!peer) return std::nullopt;
  return PeerSnapshot{peer->GetState(), peer->Ip(),      peer->Version(),
                      peer->TaskName(), peer->Caption(), peer->LastLevel()};
}

nlohmann::json TaskRow(const TTask& task, const std::optional<PeerSnapshot>& peer, TDateTime now) {
  TaskViewFields f = MakeTaskViewFields(peer, task.TaskName, task.ScheduleType, task.NextTerm, now);
  bool scheduled = task.ScheduleType != stOnDemand;
  return {{"task", task.TaskName},
          {"status", f.Status},
          {"running", f.Running},
          {"last_term", TermText(task.LastTerm)},
          {"delta", f.Delta},
          {"delta_text", scheduled ? DeltaText(f.Delta) : std::string("---")},
          {"overdue", scheduled && f.Delta <= 0 && !f.Running},
          {"next_term", NextTermShown(task) ? TermText(task.NextTerm) : std::string("---")},
          {"type", task.BackType},
          {"type_text", std::string(BackTypeCaptions[std::min<int>(task.BackType, btDelta)])},
          {"schedule", TaskScheduleCaption(task)},
          {"bos", task.BackOnShutdown},
          {"default", task.TaskDefault}};
}

bool TaskMatches(const TTask& task, int64_t delta, const TaskFilter& filter, TDateTime now) {
  if (filter.delta == DeltaChoice::kLate && delta > 0) return false;
  if (filter.delta == DeltaChoice::kOnSchedule && delta <= 0) return false;
  return InRange(filter.last_term, task.LastTerm >= kFirstShownTerm, task.LastTerm, now) &&
         InRange(filter.next_term, NextTermShown(task), task.NextTerm, now);
}

nlohmann::json TasksView(TVTXDBAbstractionLayer& db, const TWorkerPeerList& peers,
                         const TaskFilter& filter) {
  nlohmann::json rows = nlohmann::json::array();
  const TDateTime now = db.CurrentTime();
  for (std::optional<std::string> name = db.StationAfter(std::nullopt); name;
       name = db.StationAfter(name)) {
    if (name->starts_with(".") || !db.SelectStation(*name) || !db.Displayed()) continue;
    const std::string station = db.SelectedName();
    std::optional<PeerSnapshot> peer = SnapshotOf(peers, station);
    for (const TTask& task : db.LoadTasks()) {
      nlohmann::json row = TaskRow(task, peer, now);
      if (!TaskMatches(task, row["delta"].get<int64_t>(), filter, now)) continue;
      row["station"] = station;
      rows.push_back(std::move(row));
    }
  }
  return {{"tasks", rows}};
}

std::optional<TaskFilter> TaskFilterOf(const std::string& delta, const std::string& last,
                                       const std::string& next) {
  TaskFilter filter;
  if (delta == "late") {
    filter.delta = DeltaChoice::kLate;
  } else if (delta == "on_schedule") {
    filter.delta = DeltaChoice::kOnSchedule;
  } else if (!delta.empty()) {
    return std::nullopt;
  }
  for (auto [text, range] : {std::pair{&last, &filter.last_term}, {&next, &filter.next_term}}) {
    if (text->empty()) continue;
    *range = DateRangeNamed(*text);
    if (!*range) return std::nullopt;
  }
  return filter;
}

}  // namespace vtx
