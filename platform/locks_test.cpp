/*
 * Exercises the lock functions on real files in a temporary folder, first within one process and
 * then between a parent and a forked child. Claims and queries open the lock file separately, so
 * they compete even inside one process. The fork test uses two pipes to keep the order fixed: the
 * child claims, the parent looks, the child ends, the parent looks again.
 */
#include "platform/locks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "base/errors.h"

#include "platform/file_io.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

using vtx::testing::TempFolder;

TEST(InstanceLock, OneHolderAtATimeWithinTheProcess) {
  TempFolder tmp;
  const std::string name = "VTX SERVER IPCReplicatorInfo Name";
  EXPECT_FALSE(LockExists(tmp.Path(), name));
  {
    auto lock = ClaimSingleInstance(tmp.Path(), name);
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->Path(), tmp / (name + ".lock"));
    EXPECT_TRUE(LockExists(tmp.Path(), name));
    // flock ties the lock to one opening of the file, so a second claim in the same process is
    // refused like a stranger's.
    EXPECT_FALSE(ClaimSingleInstance(tmp.Path(), name));
    EXPECT_FALSE(LockExists(tmp.Path(), "other"));
    // The move hands the descriptor on, so the lock lasts until `moved` goes at the end of the
    // block.
    auto moved = std::move(lock);
    EXPECT_TRUE(LockExists(tmp.Path(), name));
  }
  EXPECT_FALSE(LockExists(tmp.Path(), name));
  EXPECT_TRUE(ClaimSingleInstance(tmp.Path(), name));
}

TEST(FileLock, SecondHolderIsRefusedUnlessBothShare) {
  struct Case {
    FileLockKind first;
    FileLockKind second;
    int expected;
  };
  const Case cases[] = {
      {FileLockKind::kExclusive, FileLockKind::kExclusive, EWOULDBLOCK},
      {FileLockKind::kExclusive, FileLockKind::kShared, EWOULDBLOCK},
      {FileLockKind::kShared, FileLockKind::kExclusive, EWOULDBLOCK},
      {FileLockKind::kShared, FileLockKind::kShared, 0},
  };
  TempFolder tmp;
  const std::string path = tmp / "plik.lock";
  // Both descriptors close at the end of each round, so the next case starts with an unlocked
  // file.
  for (const Case& c : cases) {
    // Two descriptors of one file hold separate locks, as two processes would.
    const fs::UniqueFd holder = fs::OpenPath(path, O_RDWR | O_CREAT, 0600);
    const fs::UniqueFd other = fs::OpenPath(path, O_RDWR);
    ASSERT_EQ(TryLockFile(holder.Get(), c.first), 0);
    EXPECT_EQ(TryLockFile(other.Get(), c.second), c.expected)
        << static_cast<int>(c.first) << " " << static_cast<int>(c.second);
  }
}

TEST(FileLock, ABadDescriptorIsTheSystemsError) {
  // Only EINTR is retried; other errors come back at once.
  EXPECT_EQ(TryLockFile(-1, FileLockKind::kExclusive), EBADF);
}

TEST(InstanceLock, NamesStayInTheFolder) {
  TempFolder tmp;
  // Only "/" is replaced. The dots stay, harmless without a separator after them.
  EXPECT_EQ(LockFilePath(tmp.Path(), "../x/y"), tmp / ".._x_y.lock");
  EXPECT_TRUE(ClaimSingleInstance(tmp.Path(), "../escape"));
  EXPECT_TRUE(fs::FileExists(tmp / ".._escape.lock"));
  // Opening with O_CREAT makes the file but not a missing folder.
  EXPECT_THROW(ClaimSingleInstance(tmp / "missing", "x"), EOSError);
}

TEST(InstanceLock, SeenAcrossProcessesAndFreedWhenTheHolderEnds) {
  TempFolder tmp;
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Claimed after the fork, so the parent has no copy of this descriptor that would keep the
    // lock alive.
    auto lock = ClaimSingleInstance(tmp.Path(), "VTXServer");
    const char claimed = lock ? 'y' : 'n';
    char go;
    // The child reports its claim and then blocks in read, holding the lock until the parent has
    // looked.
    if (write(from_child[1], &claimed, 1) != 1 || read(to_child[0], &go, 1) != 1) _exit(2);
    _exit(0);  // the lock goes with the process, without any destructor
  }
  char claimed = 0;
  ASSERT_EQ(read(from_child[0], &claimed, 1), 1);
  ASSERT_EQ(claimed, 'y');
  EXPECT_TRUE(LockExists(tmp.Path(), "VTXServer"));
  EXPECT_FALSE(ClaimSingleInstance(tmp.Path(), "VTXServer"));
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  int status = 0;
  // Waiting for the child makes sure that its descriptors are closed before the lock is looked for
  // again.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
  EXPECT_FALSE(LockExists(tmp.Path(), "VTXServer"));
  EXPECT_TRUE(ClaimSingleInstance(tmp.Path(), "VTXServer"));
}

}  // namespace
}  // namespace vtx
