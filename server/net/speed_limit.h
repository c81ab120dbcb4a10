// The bandwidth limit of one station at a given moment: its limit, the period of the day in
// which it applies and the days of the week that are free of it.
#pragma once

#include <cstdint>

#include "base/date_time.h"
#include "server/model/task_model.h"

namespace vtx {

// Kilobits per second in force at `now` (local date-time); 0 means no limit.
int32_t SpeedLimitAt(const TSpeedLimit& limit, TDateTime now);

}  // namespace vtx
