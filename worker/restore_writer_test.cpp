/*
 * Drives RestoreWriter with sequences of pieces on real temporary folders, then checks the files
 * on disk and the reports. Most situations are rows of one table, each with a setup, the pieces to
 * send and a check, run by a single parameterized test. Separate tests hold a lock on the target
 * to follow the ".vtr" route through to ApplyPendingRenames. Several setups change file owners,
 * which needs the rights of root.
 */
#include "worker/restore_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/date_time.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/locks.h"
#include "worker/pending_renames.h"

namespace vtx::worker {
namespace {

using ::testing::HasSubstr;

constexpr int32_t kOverwrite = kRestoreOverwrite;
// The packed DOS form counts years from 1980, so 44 means 2024; the rest is month 3, day 15,
// 10:30, with zero seconds.
constexpr int32_t kTime =
    (44 << 25) | (3 << 21) | (15 << 16) | (10 << 11) | (30 << 5);  // 2024-03-15

// The defaults describe an ordinary file that may overwrite, so a case names only what differs.
struct Piece {
  int64_t offset;
  std::string path;  // below the test's folder unless it starts with "!"
  std::string data;
  int32_t options = kOverwrite;
  int32_t attributes = 0x20;
};

// Where a case sets up, what it sends and what it finds.
struct Case {
  std::string name;
  // May be null when a case needs no preparation.
  std::function<void(const std::string& dir)> arrange;
  std::function<std::vector<Piece>()> pieces;
  std::function<void(const std::string& dir, const std::vector<std::string>& reports)> check;
};

std::string Text(const std::string& path) {
  return fs::ReadSmallFile(path).value_or("<none>");
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself and doesn't follow a link. On failure the zeroed struct is
  // returned and the test goes on.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Only the files the test made; a hidden temporary left behind would show here.
size_t EntryCount(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  // The first term repeats every 256 bytes; the second shifts it by one with each 4096-byte block.
  // Byte 0 is 0 and byte 4096 is 1, so neighbouring blocks differ.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
  return data;
}

// Cuts the data as a sender would and ends with an empty piece whose offset is the length: "abc"
// gives "abc" at 0 and nothing at 3. Empty data gives a single empty piece at 0.
std::vector<Piece> InPieces(const std::string& path, const std::string& data, int32_t options,
                            int32_t attributes = 0x20) {
  std::vector<Piece> pieces;
  size_t at = 0;
  do {
    // Once all the data is used, n is 0, and that empty piece ends the loop.
    size_t n = std::min<size_t>(kLargestRestorePiece, data.size() - at);
    pieces.push_back({static_cast<int64_t>(at), path, data.substr(at, n), options, attributes});
    at += n;
  } while (pieces.back().data.size() != 0);
  return pieces;
}

// A failed ASSERT leaves only this helper, not the calling test.
void Put(const std::string& path, const std::string& text, mode_t mode, uid_t owner) {
  ASSERT_TRUE(fs::ReplaceFileContents(path, text));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"NewFileTakesItsFoldersOwnerTheSentTimeAndReadOnly",
       [](const std::string& dir) { ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0); },
       [] { return InPieces("a.txt", "abc", kOverwrite, 0x21); },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         EXPECT_TRUE(reports.empty());
         EXPECT_EQ(Text(dir + "/a.txt"), "abc");
         struct stat st = StatOf(dir + "/a.txt");
         // The folder was given to user 4321, and the new file takes its owner from there rather
         // than from the test's user.
         EXPECT_EQ(st.st_uid, 4321u);
         // Attributes 0x21 include the read-only bit 0x01, so the usual 0644 loses its write bit
         // and becomes 0444.
         EXPECT_EQ(st.st_mode & 07777, 0444u);
         EXPECT_EQ(st.st_mtim.tv_sec, DosTimeToUnix(kTime));
       }},
      {"ReplacedFileKeepsItsOwnerAndMode",
       [](const std::string& dir) { Put(dir + "/a.txt", "stare dane", 0640, 1234); },
       [] { return InPieces("a.txt", "nowe", kOverwrite); },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         EXPECT_TRUE(reports.empty());
         EXPECT_EQ(Text(dir + "/a.txt"), "nowe");
         struct stat st = StatOf(dir + "/a.txt");
         EXPECT_EQ(st.st_uid, 1234u);
         // The mode of the replaced file wins over the 0644 meant for new files.
         EXPECT_EQ(st.st_mode & 07777, 0640u);
         EXPECT_EQ(EntryCount(dir), 1u);
       }},
      {"EmptyFileIsOnePieceWithoutData", nullptr,
       [] {
         // A single piece both begins and finishes the file.
         return std::vector<Piece>{{0, "pusty", ""}};
       },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         EXPECT_TRUE(reports.empty());
         EXPECT_EQ(Text(dir + "/pusty"), "");
       }},
      {"LargeFileInMebibytePiecesEndsWithAnEmptyPiece",
       [](const std::string& dir) { Put(dir + "/duzy.bin", "stary", 0600, 0); },
       [] {
         auto pieces = InPieces("duzy.bin", Pattern(2'621'440), kOverwrite);
         // 2621440 bytes are two and a half mebibytes: two full pieces, one half piece and the
         // empty closing one.
         EXPECT_EQ(pieces.size(), 4u);
         EXPECT_EQ(pieces.back().offset, 2'621'440);
         return pieces;
       },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         EXPECT_TRUE(reports.empty());
         // Compared inside EXPECT_TRUE so that a failure doesn't print megabytes of data.
         EXPECT_TRUE(Text(dir + "/duzy.bin") == Pattern(2'621'440));
       }},
      {"WithoutOverwriteAnExistingFileIsKept",
       [](const std::string& dir) { Put(dir + "/a.txt", "stare", 0600, 0); },
       [] { return InPieces("a.txt", Pattern(1'500'000), 0); },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         // Keeping the old file is the requested outcome, not an error, so none of the pieces
         // causes a report.
         EXPECT_TRUE(reports.empty());
         EXPECT_EQ(Text(dir + "/a.txt"), "stare");
         EXPECT_EQ(EntryCount(dir), 1u);
       }},
      {"TheNextFilesPieceDropsTheUnfinishedOne",
       [](const std::string& dir) { Put(dir + "/a.txt", "stare", 0600, 0); },
       [] {
         std::vector<Piece> pieces{{0, "a.txt", "początek nowej"}};
         for (auto& piece : InPieces("b.txt", "bbb", kOverwrite)) pieces.push_back(piece);
         pieces.push_back({14, "a.txt", ""});  // too late: a.txt was given up
         return pieces;
       },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         EXPECT_EQ(Text(dir + "/a.txt"), "stare");
         EXPECT_EQ(Text(dir + "/b.txt"), "bbb");
         EXPECT_EQ(EntryCount(dir), 2u);
         // The first report comes when b.txt arrives while a.txt is open, the second from the late
         // piece of a.txt, which no longer has an open file.
         ASSERT_EQ(reports.size(), 2u);
         EXPECT_THAT(reports[0], HasSubstr(kUnfinishedText));
         EXPECT_THAT(reports[1], HasSubstr(kNoStartText));
       }},
      {"DotDotIsRefused", nullptr, [] { return InPieces("x/../a.txt", "abc", kOverwrite); },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         EXPECT_EQ(EntryCount(dir), 0u);
         // Two pieces were sent, but the second is silenced by skipped_.
         ASSERT_EQ(reports.size(), 1u);
         EXPECT_THAT(reports[0], HasSubstr(kBadTargetText));
       }},
      {"RelativePathIsRefused", nullptr, [] { return InPieces("!wzgledna/a.txt", "abc", 1); },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         EXPECT_EQ(EntryCount(dir), 0u);
         ASSERT_EQ(reports.size(), 1u);
         // The path appears in the report just as it was sent, without the test's folder.
         EXPECT_EQ(reports[0],
                   "Nie można zapisać pliku \"wzgledna/a.txt\". " + std::string(kBadTargetText));
       }},
      {"ControlCharacterIsRefused", nullptr, [] { return InPieces("a\nb.txt", "abc", kOverwrite); },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         EXPECT_EQ(EntryCount(dir), 0u);
         ASSERT_EQ(reports.size(), 1u);
         EXPECT_THAT(reports[0], HasSubstr(kBadTargetText));
       }},
      {"ALinkOnTheWayIsNotFollowed",
       [](const std::string& dir) {
         ASSERT_TRUE(fs::CreateFolder(dir + "/inny"));
         std::filesystem::create_directory_symlink(dir + "/inny", dir + "/lacze");
       },
       [] { return InPieces("lacze/a.txt", "abc", kOverwrite); },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         // The folder behind the link stays empty: the write is refused instead of landing there.
         EXPECT_EQ(EntryCount(dir + "/inny"), 0u);
         ASSERT_EQ(reports.size(), 1u);
         EXPECT_THAT(reports[0], HasSubstr("lacze/a.txt"));
       }},
      {"AFolderItemCreatesTheFolderWithItsTime", nullptr,
       [] {
         // The directory attribute alone selects the folder route. The missing parent "katalog" is
         // created on the way.
         return std::vector<Piece>{{0, "katalog/pod", "", kOverwrite, kFileAttributeDirectory}};
       },
       [](const std::string& dir, const std::vector<std::string>& reports) {
         EXPECT_TRUE(reports.empty());
         EXPECT_EQ(StatOf(dir + "/katalog/pod").st_mtim.tv_sec, DosTimeToUnix(kTime));
       }},
  };
  return cases;
}

// Hands each piece to the writer as the packet would bring it, at `path`.
void WritePieces(RestoreWriter& writer, const std::vector<Piece>& pieces,
                 const std::function<std::string(const Piece&)>& path) {
  // The fields follow the order of RestorePiece. The data refers to bytes owned by p, which
  // outlives the call.
  for (const Piece& p : pieces)
    writer.Write({p.offset,
                  p.attributes,
                  kTime,
                  p.options,
                  path(p),
                  {reinterpret_cast<const uint8_t*>(p.data.data()), p.data.size()}});
}

class RestoreWriterCase : public ::testing::TestWithParam<Case> {
 protected:
  void Send(const std::vector<Piece>& pieces) {
    WritePieces(writer_, pieces, [this](const Piece& p) {
      // A leading "!" sends the rest of the path as it stands, which is how a case produces a
      // relative name.
      return p.path.front() == '!' ? p.path.substr(1) : dir_ / p.path;
    });
  }

  testing::TempFolder dir_;
  testing::TempFolder home_;
  std::vector<std::string> reports_;
  // Declared last because it is built from home_ and its callback fills reports_; it is also
  // destroyed first.
  RestoreWriter writer_{home_ / kPendingRenamesFile,
                        [this](int32_t, const std::string& text) { reports_.push_back(text); }};
};

TEST_P(RestoreWriterCase, WritesAsTheCaseExpects) {
  const Case& c = GetParam();
  if (c.arrange) c.arrange(dir_.Path());
  Send(c.pieces());
  c.check(dir_.Path(), reports_);
}

// The case names become part of the test names, so they must be unique and made of characters that
// the test framework accepts.
INSTANTIATE_TEST_SUITE_P(Pieces, RestoreWriterCase, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// A file held under a lock cannot be replaced now: the new content waits beside it and takes
// its place at the worker's next start.
TEST(RestoreWriterInUse, ABusyFileIsWrittenBesideAndSwappedAtTheNextStart) {
  testing::TempFolder dir;
  testing::TempFolder home;
  const std::string target = dir / "uzywany.txt";
  const std::string list = home / kPendingRenamesFile;
  Put(target, "stare", 0600, 1234);
  std::vector<std::pair<int32_t, std::string>> reports;
  {
    // The inner block bounds the lock: it is released before the swap is tried below.
    fs::UniqueFd held = fs::OpenPath(target, O_RDONLY);
    // Even a shared lock held by another descriptor makes the target count as busy.
    ASSERT_EQ(TryLockFile(held.Get(), FileLockKind::kShared), 0);
    RestoreWriter writer(
        list, [&](int32_t level, const std::string& text) { reports.emplace_back(level, text); });
    WritePieces(writer, InPieces("uzywany.txt", "nowe", kOverwrite | kRestoreBesideIfInUse),
                [&](const Piece&) { return target; });
  }
  EXPECT_EQ(Text(target), "stare");
  EXPECT_EQ(Text(target + ".vtr"), "nowe");
  // The waiting file already has the target's owner, so the later rename needs to adjust nothing.
  EXPECT_EQ(StatOf(target + ".vtr").st_uid, 1234u);
  EXPECT_EQ(ReadPendingRenames(list), std::vector<std::string>{target});
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 2000);
  EXPECT_EQ(reports[0].second, "Kopiowanie pliku " + target +
                                   " zostanie wykonane przy ponownym uruchomieniu komputera.");

  std::vector<std::string> log;
  // Stands in for the worker's next start, now that the lock is gone.
  ApplyPendingRenames(list, [&](int32_t, const std::string& text) { log.push_back(text); });
  EXPECT_EQ(Text(target), "nowe");
  EXPECT_FALSE(fs::Status(target + ".vtr"));
  EXPECT_TRUE(ReadPendingRenames(list).empty());
  // The one line is the message about the completed swap.
  EXPECT_EQ(log.size(), 1u);
}

TEST(RestoreWriterInUse, WithoutTheSwapOptionABusyFileIsKeptAndReported) {
  testing::TempFolder dir;
  testing::TempFolder home;
  const std::string target = dir / "uzywany.txt";
  Put(target, "stare", 0600, 0);
  std::vector<std::string> reports;
  fs::UniqueFd held = fs::OpenPath(target, O_RDONLY);
  // This lock lasts to the end of the test, so the target is still busy when the closing piece
  // arrives.
  ASSERT_EQ(TryLockFile(held.Get(), FileLockKind::kExclusive), 0);
  RestoreWriter writer(home / kPendingRenamesFile,
                       [&](int32_t, const std::string& text) { reports.push_back(text); });
  // The name "x" is irrelevant, because the path function returns the target for every piece.
  WritePieces(writer, InPieces("x", "nowe", kOverwrite), [&](const Piece&) { return target; });
  EXPECT_EQ(Text(target), "stare");
  // Neither a temporary nor a ".vtr" file is left beside the target.
  EXPECT_EQ(EntryCount(dir.Path()), 1u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], HasSubstr(kInUseText));
}

TEST(PendingRenames, AnEntryThatCannotBeAppliedIsLoggedAndKept) {
  testing::TempFolder dir;
  testing::TempFolder home;
  const std::string list = home / kPendingRenamesFile;
  const std::string blocked = dir / "katalog";  // a non-empty folder cannot be renamed over
  ASSERT_TRUE(fs::CreateFolder(blocked));
  ASSERT_TRUE(fs::ReplaceFileContents(blocked + "/w.txt", "w"));
  ASSERT_TRUE(fs::ReplaceFileContents(blocked + ".vtr", "nowe"));
  const std::string fine = dir / "a.txt";
  ASSERT_TRUE(fs::ReplaceFileContents(fine + ".vtr", "nowe a"));
  // The entry that fails is listed first, which shows that the loop goes on to the next target
  // after a failure.
  ASSERT_TRUE(AddPendingRename(list, blocked));
  ASSERT_TRUE(AddPendingRename(list, fine));
  std::vector<std::pair<int32_t, std::string>> log;
  ApplyPendingRenames(
      list, [&](int32_t level, const std::string& text) { log.emplace_back(level, text); });
  EXPECT_EQ(Text(fine), "nowe a");
  // The replacement stays where it was, ready for another attempt.
  EXPECT_EQ(Text(blocked + ".vtr"), "nowe");
  EXPECT_EQ(ReadPendingRenames(list), std::vector<std::string>{blocked});
  // One error for the blocked folder, then one message for the swapped file, in list order.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].first, 5000);
  EXPECT_THAT(log[0].second, HasSubstr(blocked));
}

}  // namespace
}  // namespace vtx::worker
