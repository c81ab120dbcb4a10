// Time-zone settings for tests: a block that runs in another zone, and a test fixture that runs
// each test in Europe/Warsaw, where the clocks move on the last Sundays of March and October.
// The process's previous zone comes back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vtx::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

class WarsawTime : public ::testing::Test {
 protected:
  void SetUp() override { zone_.emplace("Europe/Warsaw"); }
  void TearDown() override { zone_.reset(); }

 private:
  std::optional<ScopedTimeZone> zone_;
};

}  // namespace vtx::testing
