#include "server/app/console_replication.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "base/errors.h"
#include "base/text_format.h"
#include "server/catalog/catalog_admin.h"
#include "server/model/server_schedule.h"

namespace vtx {
namespace {

constexpr int32_t kMaxSteps = 999;
constexpr int32_t kMaxMode = 3;

ReplicationKind KindOf(const nlohmann::json& kind) {
  if (kind == 1) return ReplicationKind::kRemote;
  if (kind == 2) return ReplicationKind::kDisc;
  if (kind == 3) return ReplicationKind::kTape;
  throw EVTXBase("Brak określonego typu replikacji.");
}

std::string TimeText(TDateTime time) {
  const int minutes = static_cast<int>(std::lround((time - std::floor(time)) * 24 * 60)) % 1440;
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
  return text;
}

int32_t Whole(const nlohmann::json& object, const char* name, int32_t fallback) {
  if (!object.contains(name)) return fallback;
  if (!object[name].is_number_integer())
    throw EVTXBase(FormatText("Niepoprawna wartość pola %S.", {std::string(name)}));
  return object[name].get<int32_t>();
}

// The fields of the chosen kind as the schedule editor leaves them.
ServerSchedule ParseSchedule(const nlohmann::json& body) {
  const nlohmann::json s = body.value("schedule", nlohmann::json::object());
  if (!s.is_object()) throw EVTXBase("Niepoprawny harmonogram.");
  ServerSchedule schedule;
  const int32_t kind = Whole(s, "kind", ssDaily);
  if (kind < 0 || kind > MaxServerScheduleKind) throw EVTXBase("Niepoprawny rodzaj harmonogramu.");
  schedule.kind = static_cast<uint8_t>(kind);
  schedule.data = Whole(s, "data", 1);
  if (schedule.kind == ssEveryNDays || schedule.kind == ssEveryNHours) {
    const char* what = schedule.kind == ssEveryNDays ? "Doby" : "Godziny";
    if (schedule.data < DefaultMinimumHours || schedule.data > kMaxSteps)
      throw EVTXBase(FormatText("%S: wartość musi leżeć między %D a %D.",
                                {std::string(what), DefaultMinimumHours, kMaxSteps}));
  } else if (schedule.kind == ssWeekdays) {
    schedule.data &= 0x7F;
    if (schedule.data == 0) schedule.data = 1;  // Monday, as the editor leaves it
  } else {
    schedule.data = 1;
  }
  try {
    schedule.time = ParseTimeOfDay(s.value("time", std::string("08:00")));
  } catch (const std::exception& e) {
    throw EVTXBase(e.what());
  }
  return schedule;
}

}  // namespace

nlohmann::json ReplicationView(TVTXDBAbstractionLayer& db, int kind) {
  const ReplicationSettings r = db.GetReplication(KindOf(kind));
  ServerSchedule shown = r.schedule;
  if (shown.kind == ssEveryNHours && shown.data < DefaultMinimumHours)
    shown.data = DefaultMinimumHours;
  return {
      {"kind", kind},
      {"mode", r.mode},
      {"schedule", {{"kind", shown.kind}, {"data", shown.data}, {"time", TimeText(shown.time)}}},
      {"caption", ScheduleCaption(shown)},
      {"next_term", r.mode == 2 && r.next_term > 0 ? DateTimeText(r.next_term).substr(0, 16)
                                                   : std::string("n/d")}};
}

nlohmann::json SaveReplicationSchedule(TVTXDBAbstractionLayer& db, const nlohmann::json& body) {
  const ReplicationKind kind = KindOf(body.value("kind", nlohmann::json(1)));
  const ServerSchedule schedule = ParseSchedule(body);
  ReplicationSettings r = db.GetReplication(kind);
  r.schedule = schedule;
  const TDateTime now = db.CurrentTime();
  try {
    r.next_term = ScheduleNextTerm(schedule, now, now);
  } catch (const std::exception& e) {
    throw EVTXBase(e.what());
  }
  db.SetReplication(kind, r);
  return ReplicationView(db, body.value("kind", 1));
}

nlohmann::json SaveReplicationMode(TVTXDBAbstractionLayer& db, const nlohmann::json& body) {
  const ReplicationKind kind = KindOf(body.value("kind", nlohmann::json(1)));
  const int32_t mode = Whole(body, "mode", -1);
  if (mode < 0 || mode > kMaxMode) throw EVTXBase("Niepoprawny tryb replikacji.");
  ReplicationSettings r = db.GetReplication(kind);
  r.mode = mode;
  // A schedule never edited has no term yet: it starts from the stored schedule.
  if (mode == 2 && r.next_term <= 0) {
    const TDateTime now = db.CurrentTime();
    r.next_term = ScheduleNextTerm(r.schedule, now, now);
  }
  db.SetReplication(kind, r);
  return ReplicationView(db, body.value("kind", 1));
}

}  // namespace vtx
