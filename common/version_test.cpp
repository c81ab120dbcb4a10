#include "common/version.h"

#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(Version, OwnAndFileVersion) {
  EXPECT_EQ(OwnVersion(), VTX_VERSION_TEXT);
  EXPECT_EQ(FileVersionText("/proc/self/exe"), OwnVersion());
  EXPECT_EQ(FileVersionText("/bin/sh"), "0.0.0.0");
  EXPECT_EQ(FileVersionText("/nonexistent"), "0.0.0.0");
  EXPECT_EQ(FileVersionText("/etc/hostname"), "0.0.0.0");
  EXPECT_EQ(ProgramFolder().back(), '/');
}

}  // namespace
}  // namespace vtx
