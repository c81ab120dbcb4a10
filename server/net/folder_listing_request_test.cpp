/*
 * Checks the browser's path steps, the reading of listing texts and the refusal for an unknown
 * station. Nothing here needs a worker: the texts are written out by hand and the request meets an
 * empty peer list.
 */
#include "server/net/folder_listing_request.h"

#include <gtest/gtest.h>

namespace vtx {
namespace {

struct Navigation {
  std::string current;
  std::string text;
  bool absolute;
  std::string expected;
};

TEST(RemotePath, NavigationFollowsTheBrowsersRules) {
  const std::vector<Navigation> cases = {
      {"/home/jan/", "..", false, "/home/"},
      {"/home/", "..", false, ""},  // the root is the list of drives
      {"", "..", false, ""},
      {"", "home", false, "/home/"},
      {"/home/", "jan", false, "/home/jan/"},
      {"/home/jan/", "./a/../b", false, "/home/jan/b/"},
      {"/home/jan/", "/", false, ""},
      {"/home/jan/", "", false, ""},
      {"/home/", "/var/log/../lib", true, "/var/lib/"},
      {"/home/", "/..", true, ""},
      {"/home/", "Moje Dokumenty", false, "/home/Moje Dokumenty/"},
  };
  // For "/home/" and "..", the step "home" is removed, the bare root remains, and that becomes the
  // empty path.
  for (const Navigation& c : cases)
    EXPECT_EQ(NavigateRemotePath(c.current, c.text, c.absolute), c.expected)
        << c.current << " + " << c.text;
}

TEST(RemotePath, ADotDotFirstOrSecondRemovesOnlyItself) {
  EXPECT_EQ(NormaliseRemotePath("../a"), "a");
  // "a" is the first step here, so ".." cannot remove it; in the next case the empty step before
  // the slash is first and "a" goes.
  EXPECT_EQ(NormaliseRemotePath("a/../b"), "a/b");
  EXPECT_EQ(NormaliseRemotePath("/a/../b"), "/b");
}

struct ListingCase {
  std::string name;
  std::string text;
  size_t entries;
  std::string error;
};

TEST(RemoteListingText, IsReadInGroupsOfFourLines) {
  const std::vector<ListingCase> cases = {
      {"empty folder", "", 0, ""},
      {"a folder and a file",
       "home\r\n\r\n<DIR>\r\n2024-03-01 10:00:00\r\nraport\r\npdf\r\n1234567\r\n2024-03-01 "
       "10:00:00\r\n",
       2, ""},
      {"seven lines", "a\r\n\r\n<DIR>\r\nd\r\nb\r\n\r\n1\r\n", 0, kListingDamagedText},
      {"an older worker", "\tx\r\n\r\n\r\n\r\n", 0, kWrongWorkerVersionText},
  };
  // Seven lines leave a remainder of 3 and so count as damaged; the tab case has exactly four
  // lines, so only its leading tab can reject it.
  for (const ListingCase& c : cases) {
    RemoteListing listing = ReadRemoteListing(c.text);
    EXPECT_EQ(listing.entries.size(), c.entries) << c.name;
    EXPECT_EQ(listing.error, c.error) << c.name;
  }
  RemoteListing two = ReadRemoteListing(cases[1].text);
  EXPECT_EQ(two.entries[0].kind, ListingEntry::Kind::kFolder);
  EXPECT_EQ(two.entries[1].kind, ListingEntry::Kind::kFile);
  EXPECT_EQ(two.entries[1].info, "1234567");
}

TEST(RemoteListingRequest, AStationThatIsNotConnectedIsRefused) {
  TWorkerPeerList peers;
  // The lookup finds no peer, so the call returns before the one-second timeout matters.
  RemoteListing listing = RequestFolderListing(peers, "PC01", "/home", std::chrono::seconds(1), {});
  EXPECT_EQ(listing.error, "Brak połączenia.");
}

}  // namespace
}  // namespace vtx
