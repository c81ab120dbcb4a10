/*
 * Checks the store root's one spelling, and the refusal of relative, empty and NUL-holding paths,
 * through a single table.
 */
#include "server/catalog/store_root.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vtx {
namespace {

TEST(StoreRoot, CanonicalFormOrNothing) {
  struct Case {
    std::string typed;
    // nullopt stands for a refusal. The NUL case gives its length, 11, because a plain literal
    // would end at "/srv/".
    std::optional<std::string> canonical;
  } cases[] = {
      {"/srv/kopie", "/srv/kopie"},
      {"/x/../store", "/store"},
      {"//store2", "/store2"},
      {"/srv/./kopie/", "/srv/kopie"},
      {"/srv//kopie///", "/srv/kopie"},
      {"/srv/a/b/../../kopie", "/srv/kopie"},
      {"/../store", "/store"},  // above the root is the root
      {"/", "/"},
      {"//", "/"},
      {"kopie", std::nullopt},
      {"./kopie", std::nullopt},
      {"", std::nullopt},
      {std::string("/srv/\0kopie", 11), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalStoreRoot(c.typed), c.canonical) << c.typed;
}

}  // namespace
}  // namespace vtx
