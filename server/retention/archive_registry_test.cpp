#include "server/retention/archive_registry.h"

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

TEST(ArchiveRegistry, ReadersShareAndKeepTheArchiveFromBeingTaken) {
  ArchiveRegistry registry;
  auto first = registry.TryRead("/s/a.zip");
  auto second = registry.TryRead("/s/a.zip");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(registry.TryTake("/s/a.zip"));
  EXPECT_FALSE(registry.BeingWritten("/s/a.zip"));
  first.reset();
  EXPECT_FALSE(registry.TryTake("/s/a.zip"));
  second.reset();
  EXPECT_FALSE(registry.InUse("/s/a.zip"));
  EXPECT_TRUE(registry.TryTake("/s/a.zip"));
}

TEST(ArchiveRegistry, TakenArchiveHasNoOtherUse) {
  ArchiveRegistry registry;
  auto taken = registry.TryTake("/s/a.zip");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(registry.BeingWritten("/s/a.zip"));
  EXPECT_FALSE(registry.TryRead("/s/a.zip"));
  EXPECT_FALSE(registry.TryTake("/s/a.zip"));
  EXPECT_TRUE(registry.TryTake("/s/b.zip"));
  taken.reset();
  EXPECT_TRUE(registry.TryRead("/s/a.zip"));
}

TEST(ArchiveRegistry, ArchiveWrittenElsewhereCannotBeTaken) {
  ArchiveRegistry registry([](const std::string& path) { return path == "/s/w.zip"; });
  EXPECT_TRUE(registry.BeingWritten("/s/w.zip"));
  EXPECT_FALSE(registry.TryTake("/s/w.zip"));
  EXPECT_TRUE(registry.TryTake("/s/x.zip"));
}

TEST(ArchiveRegistry, AnotherSpellingOfThePathIsTheSameArchive) {
  testing::TempFolder temp;
  ASSERT_TRUE(fs::ForceFolders(temp / "magazyn/BIURO1.VTF"));
  const std::string archive = temp / "magazyn/BIURO1.VTF/(Z)20261201vtx100000000.zip";
  ArchiveRegistry registry;
  auto reading = registry.TryRead(archive);
  ASSERT_TRUE(reading);
  EXPECT_FALSE(
      registry.TryTake(temp / "magazyn//BIURO1.VTF/../BIURO1.VTF/(Z)20261201vtx100000000.zip"));
  EXPECT_TRUE(registry.TryTake(temp / "magazyn/BIURO1.VTF/(Z)20261202vtx100000000.zip"));
}

}  // namespace
}  // namespace vtx
