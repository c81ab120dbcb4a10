/*
 * Checks variable expansion against a fixed map of names, then the whole listing path against a
 * real temporary folder and this process's environment.
 */
#include "worker/folder_list_job.h"

#include <gtest/gtest.h>

#include <map>

#include "common/archive/folder_listing.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"

namespace vtx::worker {
namespace {

TEST(EnvironmentExpansion, ReplacesKnownNamesAndKeepsTheRest) {
  const std::map<std::string, std::string> env = {{"HOME", "/home/jan"}, {"A", "x"}};
  auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  // In "%NIEZNANA%A%" the first name is unknown, so its closing sign is read again as the start of
  // "%A%", which gives "%NIEZNANAx".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%HOME%/Dokumenty", "/home/jan/Dokumenty"},
      {"/bez/zmiennych", "/bez/zmiennych"},
      {"%NIEZNANA%/a", "%NIEZNANA%/a"},
      {"%NIEZNANA%A%", "%NIEZNANAx"},
      {"100%", "100%"},
      {"%%A%", "%x"},
      {"%A%%A%", "xx"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(ExpandEnvironmentText(text, lookup), expected) << text;
}

TEST(WorkerListing, AFolderWrittenWithAVariableListsTheExpandedFolder) {
  testing::TempFolder dir;
  ASSERT_TRUE(fs::ReplaceFileContents(dir / "plik.txt", "abc"));
  ::setenv("VTX_LISTING_TEST_DIR", dir.Path().c_str(), 1);
  const std::string text = ListingFor("%VTX_LISTING_TEST_DIR%/");
  ::unsetenv("VTX_LISTING_TEST_DIR");
  // The file's date isn't known beforehand, so it is taken from the listing itself; name,
  // extension and the size of 3 bytes are checked literally.
  EXPECT_EQ(text, "plik\r\ntxt\r\n3\r\n" + ParseFolderListing(text).at(0).date + "\r\n");
}

TEST(WorkerListing, TheDrivesAreTheRootFolder) {
  EXPECT_EQ(ListingFor(""), FolderListingText("/"));
}

}  // namespace
}  // namespace vtx::worker
