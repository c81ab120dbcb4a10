// Shared pieces of the task tests: local dates and a fixed time zone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/date_time.h"
#include "base/time_zone_test_support.h"

namespace vtx::testing_support {

inline TDateTime D(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int ms = 0) {
  return EncodeDateTime(year, month, day, hour, minute, second, ms);
}

using WarsawTime = ::vtx::testing::WarsawTime;

}  // namespace vtx::testing_support
