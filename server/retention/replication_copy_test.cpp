#include "server/retention/replication_copy.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "server/retention/replicator_task.h"

namespace vtx {
namespace {

using testing::FileText;
using testing::TempFolder;
using testing::WriteText;

TEST(ReplicaDiffers, SizeHeadAndTailDecide) {
  const std::string base(3 * kReplicationCompared, 'a');
  std::string head = base, tail = base, middle = base;
  head[10] = 'b';
  tail[tail.size() - 10] = 'b';
  middle[middle.size() / 2] = 'b';
  struct Case {
    std::string source, target;
    bool differs;
  } cases[] = {
      {"", "", false},    {base, base, false},   {base, base + "x", true}, {base, head, true},
      {base, tail, true}, {base, middle, false}, {"abc", "abd", true},  // short files: head and
                                                                        // tail cover all
  };
  TempFolder dir;
  for (const Case& c : cases) {
    WriteText(dir / "s", c.source);
    WriteText(dir / "t", c.target);
    EXPECT_EQ(ReplicaDiffers(dir / "s", dir / "t"), c.differs) << c.source.size();
  }
  EXPECT_TRUE(ReplicaDiffers(dir / "s", dir / "brak"));
}

TEST(CopyReplica, AStoppedCopyLeavesTheOldReplicaWholeAndNoTemporaryFile) {
  TempFolder dir;
  const std::string source = dir / "s.zip", target = dir / "t.zip";
  WriteText(source, std::string(5 * kReplicationBlock, 'n'));
  WriteText(target, "stara kopia");
  int blocks = 0;
  EXPECT_THROW(CopyReplica(source, target,
                           [&] {
                             if (++blocks == 3) throw EVTXExceptionBreak();
                           }),
               EVTXExceptionBreak);
  EXPECT_EQ(FileText(target), "stara kopia");
  EXPECT_FALSE(fs::FileExists(ReplicaTemporaryName(target)));

  CopyReplica(source, target, {});
  EXPECT_EQ(FileText(target), FileText(source));
  EXPECT_EQ(fs::Status(target)->mtime_ns, fs::Status(source)->mtime_ns);
  EXPECT_FALSE(fs::FileExists(ReplicaTemporaryName(target)));
}

TEST(CopyReplica, AMissingSourceRaisesAndKeepsTheReplica) {
  TempFolder dir;
  WriteText(dir / "t.zip", "kopia");
  EXPECT_THROW(CopyReplica(dir / "brak.zip", dir / "t.zip", {}), EOSError);
  EXPECT_EQ(FileText(dir / "t.zip"), "kopia");
}

}  // namespace
}  // namespace vtx
