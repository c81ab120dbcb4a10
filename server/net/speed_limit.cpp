/*
 * Finds the limit by elimination: no positive limit, a time outside the daily period or an exempt
 * weekday gives 0, otherwise the configured value is returned.
 */
#include "server/net/speed_limit.h"

#include <cmath>

namespace vtx {
namespace {

double TimeOfDay(TDateTime value) {
  return value - std::floor(value);
}

bool InsidePeriod(TDateTime start_value, TDateTime stop_value, TDateTime now) {
  double start = TimeOfDay(start_value);
  double stop = TimeOfDay(stop_value);
  double time = TimeOfDay(now);
  if (start < stop) return start < time && time < stop;
  // The period runs over midnight: from 22:00 to 6:00 only times strictly between 6:00 and 22:00
  // are outside, so both ends count as inside here, unlike above.
  if (stop < start) return !(stop < time && time < start);
  return true;  // the same start and stop: the whole day
}

// ISO 8601: Monday 1 … Sunday 7.
int IsoDayOfWeek(TDateTime now) {
  int sunday_first = DecodeDateTime(now).day_of_week;  // 1 = Sunday
  return sunday_first == 1 ? 7 : sunday_first - 1;
}

bool ExceptedDay(int32_t except_case, TDateTime now) {
  int day = IsoDayOfWeek(now);
  if (except_case == slExceptWeekend) return day >= 6;
  if (except_case == slExceptSunday) return day == 7;
  return false;
}

}  // namespace

int32_t SpeedLimitAt(const TSpeedLimit& limit, TDateTime now) {
  if (limit.SpeedLimit <= 0) return 0;
  if (!InsidePeriod(limit.SpeedLimitPeriodStart, limit.SpeedLimitPeriodStop, now)) return 0;
  // The weekday is that of `now`, so under slExceptWeekend a period begun on Friday evening is
  // lifted as Saturday starts.
  if (ExceptedDay(limit.SpeedLimitExceptCase, now)) return 0;
  return limit.SpeedLimit;
}

}  // namespace vtx
