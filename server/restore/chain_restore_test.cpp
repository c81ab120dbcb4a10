#include "server/restore/chain_restore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "server/restore/restore_test_support.h"

namespace vtx {
namespace {

using vtx::testing::Item;
using vtx::testing::kDay1;
using vtx::testing::TempFolder;
using vtx::testing::WriteZip;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Content(int i) {
  return "plik " + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 100, 'x');
}

// Many files in several folders are put in place in batches; a file whose place is taken by a
// folder fails alone, counted as failed and not as restored, and nothing temporary stays.
TEST(RestoreInBatches, EveryFileIsPlacedAndAFailedOneIsCountedAsFailed) {
  constexpr int kFiles = 700;  // more than five batches
  TempFolder dir;
  std::vector<Item> items;
  for (int i = 0; i < kFiles; ++i)
    items.push_back({"d" + std::to_string(i % 9) + "/f" + std::to_string(i), Content(i), kDay1});
  const std::string zip = dir / "(ZAD)20261201vtx120000000.zip";
  WriteZip(zip, items);
  const std::string target = dir / "cel";
  // An older version of one file with its own mode, and a folder where another file goes.
  fs::ForceFolders(target + "/d1");
  std::ofstream(target + "/d1/f10") << "stara";
  ASSERT_EQ(::chmod((target + "/d1/f10").c_str(), 0600), 0);
  fs::ForceFolders(target + "/d2/f20/zajęte");

  RestoreRequest request;
  request.chain = {{zip, "ZAD", 0}};
  request.base_folder = target;
  RestoreResult result = RunRestore(request, RestoreEvents{});

  EXPECT_EQ(result.restored, kFiles - 1);
  ASSERT_EQ(result.failed.size(), 1u);
  EXPECT_EQ(result.failed[0].rfind("d2/f20: ", 0), 0u) << result.failed[0];
  for (int i = 0; i < kFiles; ++i) {
    if (i == 20) continue;
    std::string path = target + "/d" + std::to_string(i % 9) + "/f" + std::to_string(i);
    ASSERT_EQ(ReadFile(path), Content(i)) << path;
  }
  EXPECT_EQ(fs::Status(target + "/d1/f10")->mode & 07777, 0600u);
  for (int d = 0; d < 9; ++d)
    for (const auto& e : fs::ListFolder(target + "/d" + std::to_string(d), ".*"))
      ADD_FAILURE() << "left behind: " << e.name;
}

}  // namespace
}  // namespace vtx
