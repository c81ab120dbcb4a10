/*
 * Checks that the null stream reports each write as complete and throws on Read and Seek, with the
 * exact message for Read.
 */
#include "common/stream.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace vtx {
namespace {

TEST(NullStream, SwallowsWritesAndRefusesTheRest) {
  TNullStream s;
  EXPECT_EQ(s.Write("abc", 3), 3u);
  uint8_t b;
  try {
    s.Read(&b, 1);
    ADD_FAILURE();
  } catch (const EVTXBase& e) {
    EXPECT_STREQ(e.what(), "Brak implementacji.");
  }
  EXPECT_THROW(s.Seek(0, SeekOrigin::kBeginning), EVTXBase);
}

}  // namespace
}  // namespace vtx
