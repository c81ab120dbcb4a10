/*
 * Follows the marker through a normal end and a simulated crash, using a temporary home folder.
 */
#include "server/app/run_marker.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using testing::FileText;

TEST(RunMarker, TellsAnUncleanEndAndGoesAtANormalOne) {
  testing::TempFolder home;
  {
    RunMarker first(home.Path());
    EXPECT_TRUE(first.PreviousRunClean());
    EXPECT_TRUE(fs::Status(home / "VTXServer.run"));
  }
  // The scope above has ended, so the destructor has already deleted the file.
  EXPECT_FALSE(fs::Status(home / "VTXServer.run"));
  std::ofstream(home / "VTXServer.run") << "left by a crash";
  RunMarker after_crash(home.Path());
  EXPECT_FALSE(after_crash.PreviousRunClean());
  EXPECT_EQ(FileText(home / "VTXServer.run"), "");  // made anew
}

}  // namespace
}  // namespace vtx
