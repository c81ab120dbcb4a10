// Shared pieces of the task tests: local dates and a fixed time zone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "common/date_time.h"

namespace vtx::testing_support {

inline TDateTime D(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                   int ms = 0) {
  return EncodeDateTime(year, month, day, hour, minute, second, ms);
}

// Runs each test in Europe/Warsaw, where the clocks move on the last Sundays of March and
// October, and puts the previous zone back afterwards.
class WarsawTime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "Europe/Warsaw", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace vtx::testing_support
