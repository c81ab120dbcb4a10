/*
 * Pins the constants and defaults on which stored rows and sent blocks depend. The date-time
 * constants are compared both by their bits and with encoded calendar dates, so a changed digit
 * shows up in one form or the other. The station defaults are read from a plain TSettings, and the
 * worker block is serialized, probed at byte offsets and parsed back.
 */
#include "server/model/task_model.h"

#include <gtest/gtest.h>

#include <bit>

#include "base/date_time.h"

namespace vtx {
namespace {

TEST(TaskModel, DateTimeConstantsAreBitExact) {
  EXPECT_EQ(std::bit_cast<uint64_t>(NewTaskNextTerm), uint64_t{0x40DB9A9555555555});
  EXPECT_EQ(std::bit_cast<uint64_t>(NoNextTerm), uint64_t{0x40F1DE8555555553});
  EXPECT_EQ(DateTimeText(NewTaskNextTerm), "1977-05-21 08:00:00");
  EXPECT_EQ(DateTimeText(NeverRunLimit), "1977-05-22 00:00:00");
  EXPECT_EQ(NeverRunLimit, EncodeDateTime(1977, 5, 22));
  // The largest random identity is 28266, so even that one stays below the limit and reads as
  // never run.
  EXPECT_EQ(NeverRunIdentityMax + 1, NeverRunLimit);
  // The value lies strictly between 07:59:59.999 and 08:00, so comparing it for equality with an
  // encoded 08:00 would fail.
  EXPECT_LT(NoNextTerm, EncodeDateTime(2100, 5, 22, 8));
  EXPECT_GT(NoNextTerm, EncodeDateTime(2100, 5, 22, 7, 59, 59, 999));
  EXPECT_EQ(PeriodEpoch, EncodeDateTime(2002, 5, 22));
  EXPECT_EQ(SameIdentityTolerance * 86400, 1.0);
}

TEST(TaskModel, StationDefaultsAreTheColumnDefaults) {
  const TSettings s;
  EXPECT_TRUE(s.Active);
  EXPECT_TRUE(s.BACKUPLOCKED);
  EXPECT_FALSE(s.BACKUPLOCKEDCANSUSPEND || s.BACKUPLOCKEDCANCANCEL || s.BACKUPLOCKEDCANDELAY ||
               s.BackupOnShutdownCanUserCancel);
  EXPECT_TRUE(s.NetworkWarnings);
  EXPECT_EQ(s.FRAGTHRESHOLD, 20971520);
  EXPECT_EQ(s.FRAGSIZE, 10485760);
  EXPECT_EQ(s.SpeedLimit.SpeedLimit, 0);
  EXPECT_EQ(s.SpeedLimit.SpeedLimitExceptCase, slNoException);
  EXPECT_EQ(s.Terms.NextTerm, NoNextTerm);
  const TWorkerSettings& w = s.Worker;
  EXPECT_EQ(w.RESENDINTERVAL, 14000);
  EXPECT_EQ(w.READTIMEOUT, 0);
  EXPECT_EQ(w.SENDBUFFERSIZE, 16384);
  EXPECT_EQ(w.RECONNECTINTERVAL, 4000);
  EXPECT_EQ(w.CACHESIZE, 200000);
  EXPECT_EQ(w.BACKUPONSHUTDOWN, 0);
  EXPECT_EQ(w.CUSTOMBLOCKSIZE, 0);
  EXPECT_EQ(w.LEVEL, 4);
  EXPECT_EQ(w.PRIORITY, 2);
  EXPECT_EQ(w.READRETRY, 2);
  EXPECT_EQ(w.READRETRYDELAY, 100);
}

TEST(TaskModel, TheDefaultWorkerBlockTravelsAs16428Bytes) {
  const std::vector<uint8_t> block = SerializeWorkerSettings(DefaultWorkerSettings());
  ASSERT_EQ(block.size(), 16428u);
  // Joins four bytes with the lowest first: 14000 is 0x36B0, so the block begins with B0 36 00 00.
  const auto at = [&](size_t offset) {
    return int32_t(block[offset] | block[offset + 1] << 8 | block[offset + 2] << 16 |
                   block[offset + 3] << 24);
  };
  EXPECT_EQ(at(0), 14000);
  EXPECT_EQ(at(8), 16384);
  EXPECT_EQ(at(16), 200000);
  // Offset 28 holds LEVEL and offset 40 READRETRYDELAY; a field added or moved ahead of them would
  // shift these values.
  EXPECT_EQ(at(28), 4);
  EXPECT_EQ(at(40), 100);
  EXPECT_EQ(ParseWorkerSettings(block), DefaultWorkerSettings());
}

TEST(TaskModel, TemplatesAreNamesWithALeadingDot) {
  EXPECT_TRUE(IsTemplateName(".SYSTEM"));
  EXPECT_FALSE(IsTemplateName("SYSTEM"));
  // An empty name has no first character to look at, so it must be answered before the dot is
  // tested.
  EXPECT_FALSE(IsTemplateName(""));
}

}  // namespace
}  // namespace vtx
