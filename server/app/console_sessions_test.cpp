#include "server/app/console_sessions.h"

#include <gtest/gtest.h>

namespace vtx {
namespace {

const ConsoleClock::time_point kStart = ConsoleClock::now();

TEST(ConsoleSessions, ASessionLastsWhileItIsUsedAndEndsWhenClosed) {
  ConsoleSessions sessions;
  ConsoleSession s = sessions.Open(kStart);
  EXPECT_NE(s.token, s.csrf);
  ASSERT_TRUE(sessions.Find(s.token, kStart + std::chrono::minutes(20)));
  EXPECT_EQ(sessions.Find(s.token, kStart + std::chrono::minutes(40))->csrf, s.csrf);
  EXPECT_FALSE(sessions.Find(s.token, kStart + std::chrono::minutes(71)));
  ConsoleSession t = sessions.Open(kStart);
  sessions.Close(t.token);
  EXPECT_FALSE(sessions.Find(t.token, kStart));
  EXPECT_FALSE(sessions.Find("", kStart));
}

TEST(ConsoleSessions, AChangedPasswordEndsEverySessionButTheChangersOwn) {
  ConsoleSessions sessions;
  ConsoleSession mine = sessions.Open(kStart), other = sessions.Open(kStart);
  sessions.CloseAllBut(mine.token);
  EXPECT_TRUE(sessions.Find(mine.token, kStart));
  EXPECT_FALSE(sessions.Find(other.token, kStart));
}

TEST(ConsoleSessions, LookingWhetherASessionIsAliveDoesNotKeepItAlive) {
  ConsoleSessions sessions;
  ConsoleSession s = sessions.Open(kStart);
  EXPECT_TRUE(sessions.Alive(s.token, kStart + std::chrono::minutes(29)));
  EXPECT_FALSE(sessions.Alive(s.token, kStart + std::chrono::minutes(31)));
  EXPECT_FALSE(sessions.Find(s.token, kStart + std::chrono::minutes(31)));
}

TEST(ConsoleSessions, TooManySessionsLoseTheOneUsedLongestAgo) {
  ConsoleSessions sessions;
  ConsoleSession oldest = sessions.Open(kStart);
  ConsoleSession kept = sessions.Open(kStart + std::chrono::seconds(1));
  for (size_t i = 2; i < ConsoleSessions::kMaxSessions; ++i)
    sessions.Open(kStart + std::chrono::seconds(2));
  sessions.Find(kept.token, kStart + std::chrono::seconds(3));
  sessions.Open(kStart + std::chrono::seconds(4));
  EXPECT_FALSE(sessions.Find(oldest.token, kStart + std::chrono::seconds(5)));
  EXPECT_TRUE(sessions.Find(kept.token, kStart + std::chrono::seconds(5)));
}

TEST(SignInGuard, RepeatedFailuresMakeOnlyThatAddressWait) {
  SignInGuard guard;
  for (int i = 1; i < SignInGuard::kAllowedFailures; ++i) guard.Failed("10.0.0.1", kStart);
  EXPECT_EQ(guard.SecondsToWait("10.0.0.1", kStart), 0);
  guard.Failed("10.0.0.1", kStart);
  EXPECT_EQ(guard.SecondsToWait("10.0.0.1", kStart), SignInGuard::kPause.count());
  EXPECT_EQ(guard.SecondsToWait("10.0.0.2", kStart), 0);
  EXPECT_EQ(guard.SecondsToWait("10.0.0.1", kStart + SignInGuard::kPause), 0);
  // One more wrong password after the pause: the pause again.
  guard.Failed("10.0.0.1", kStart + SignInGuard::kPause);
  EXPECT_GT(guard.SecondsToWait("10.0.0.1", kStart + SignInGuard::kPause), 0);
}

TEST(SignInGuard, ASuccessForgetsTheFailures) {
  SignInGuard guard;
  for (int i = 1; i < SignInGuard::kAllowedFailures; ++i) guard.Failed("10.0.0.1", kStart);
  guard.Succeeded("10.0.0.1");
  guard.Failed("10.0.0.1", kStart);
  EXPECT_EQ(guard.SecondsToWait("10.0.0.1", kStart), 0);
}

}  // namespace
}  // namespace vtx
