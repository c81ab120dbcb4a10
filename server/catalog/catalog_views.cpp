/*
 * Turns an optional snapshot of the connected worker into the calculated fields of a station or
 * task row, and a schedule delta into text. Nothing is kept between calls, and the caller passes
 * the clock in as `now`. The Delta that MakeTaskViewFields stores is what DeltaText takes,
 * including the kNoScheduleDelta marker.
 */
#include "server/catalog/catalog_views.h"

#include <cmath>
#include <cstdlib>

#include "base/strings.h"

namespace vtx {
namespace {

bool PreparingOrRunning(int state) {
  return state == 2 || state == 3;
}

}  // namespace

StationViewFields MakeStationViewFields(const std::optional<PeerSnapshot>& peer, bool active,
                                        bool in_warning_list) {
  StationViewFields f;
  if (peer) {
    f.IP = peer->ip;
    f.VERSION = peer->version;
    f.STATUS = peer->state;
    f.CAPTION =
        PreparingOrRunning(peer->state) ? peer->task_name + "> " + peer->caption : peer->caption;
    f.LastLVL = peer->last_level;
  } else {
    f.STATUS = active ? 0 : 5;
    f.CAPTION = "Brak połączenia";
  }
  // The mark is added to the state, so one number carries both: state 3 with a warning gives 103.
  if (in_warning_list && active) f.STATUS += kWarningMark;
  return f;
}

TaskViewFields MakeTaskViewFields(const std::optional<PeerSnapshot>& peer,
                                  std::string_view task_name, int schedule_type,
                                  TDateTime next_term, TDateTime now) {
  TaskViewFields f;
  if (peer) {
    f.Status = peer->state > 1 ? peer->state : 1;
    f.Running = PreparingOrRunning(peer->state) && SameTextNoCase(peer->task_name, task_name);
  }
  if (schedule_type < 1) {
    f.Delta = kNoScheduleDelta;
  } else {
    // Rounding to whole seconds first absorbs the floating-point error of day fractions; 179.9999
    // s would otherwise be cut to 2 minutes.
    const int64_t seconds = std::llround((next_term - now) * 86400.0);
    f.Delta = seconds / 60;  // the fraction dropped toward zero
  }
  return f;
}

std::string DeltaText(int64_t minutes) {
  const int64_t a = std::llabs(minutes);
  if (a == kNoScheduleDelta) return "---";
  const int64_t days = a / 1440;
  // 1501 minutes: 1 day, 25 - 24 = 1 hour, and 1501 % 60 = 1 minute.
  const int64_t hours = a / 60 - days * 24;
  std::string text = minutes >= 0 ? "-" : "+";
  if (days > 0) text += " " + std::to_string(days) + "d";
  if (hours > 0) text += " " + std::to_string(hours) + "g";
  return text + " " + std::to_string(a % 60) + "m";
}

}  // namespace vtx
