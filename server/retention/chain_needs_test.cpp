#include "server/retention/chain_needs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/folder_test_support.h"
#include "server/retention/retention_test_support.h"

namespace vtx {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(ChainNeeds, BlindEntryNeedsTheNearestOlderArchiveWithData) {
  testing::TempFolder temp;
  std::vector<std::string> chain{temp / "1.zip", temp / "2.zip", temp / "3.zip"};
  testing::WriteBackup(chain[0], {{"a", "a1"}, {"b", "b1"}});
  testing::WriteBackup(chain[1], {{"a", "a2"}, {"b", "", true}});
  testing::WriteBackup(chain[2], {{"a", "", true}, {"b", "", true}, {"c", "", true}});
  auto needs = ChainNeeds(chain);
  ASSERT_EQ(needs.size(), 3u);
  EXPECT_THAT(needs[0].needs, IsEmpty());
  EXPECT_THAT(needs[0].needed_by, ElementsAre(1, 2));
  EXPECT_THAT(needs[1].needs, ElementsAre(0));
  EXPECT_THAT(needs[1].needed_by, ElementsAre(2));
  EXPECT_THAT(needs[2].needs, ElementsAre(0, 1));
  EXPECT_EQ(needs[2].blind, 3);
  EXPECT_EQ(needs[2].without_source, 1);
  EXPECT_THAT(needs[2].needed_by, IsEmpty());
}

}  // namespace
}  // namespace vtx
