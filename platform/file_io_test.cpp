#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "base/errors.h"
#include "platform/file_stream.h"
#include "platform/folder_test_support.h"

namespace vtx::fs {
namespace {

using vtx::testing::TempFolder;

void WriteText(const std::string& path, const std::string& text) {
  TFileStream out(path, fmCreate);
  out.Write(text.data(), text.size());
}

std::string ReadText(const std::string& path) {
  TFileStream in(path, fmOpenRead);
  std::string text(static_cast<size_t>(in.Size()), '\0');
  // Cut to what was really read, so a short read shows up as a difference and not as trailing
  // zeros.
  text.resize(in.Read(text.data(), text.size()));
  return text;
}

// Keeps the order of the listing, so comparing with an expected list checks the sorting as well.
std::vector<std::string> Names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// 40 levels of 200-character names: about twice the system's path limit.
std::string DeepPath(const std::string& root, char fill) {
  // Levels 0 to 9 add 199 characters each, slash included, and levels 10 to 39 add 200: 7990
  // beyond the root. The limit tested below is 1.9 x 4096, about 7782. Each name stays below the
  // usual 255 bytes, so only the whole path is too long.
  std::string path = root;
  for (int level = 0; level < 40; ++level) {
    path += "/" + std::to_string(level) + std::string(197, fill);
  }
  return path;
}

TEST(LongPaths, WholeLifeOfAFileBeyondThePathLimit) {
  TempFolder tmp;
  const std::string deep = DeepPath(tmp.Path(), 'd');
  ASSERT_GT(deep.size(), 1.9 * PATH_MAX);
  ASSERT_TRUE(ForceFolders(deep));
  // The system alone cannot reach it, so the walk above is what made it.
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), -1);
  ASSERT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(FolderExists(deep));
  EXPECT_TRUE(ForceFolders(deep + "/"));  // existing, trailing slash dropped

  const std::string file = deep + "/plik.txt";
  WriteText(file, "zażółć gęślą jaźń");
  EXPECT_EQ(ReadText(file), "zażółć gęślą jaźń");
  EXPECT_TRUE(FileExists(file));
  EXPECT_FALSE(FileExists(deep));
  // The size is in bytes: 17 characters, nine of them Polish letters of two bytes each.
  EXPECT_EQ(FileSize(file), 26);
  const auto status = Status(file);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->is_regular);
  // The file is new, so its time is positive and plain division gives the same second as the
  // rounding in FileAge.
  EXPECT_EQ(FileAge(file), UnixToDosTime(status->mtime_ns / 1'000'000'000));
  EXPECT_NE(FileAge(file), -1);
  EXPECT_EQ(Names(ListFolder(deep)), std::vector<std::string>{"plik.txt"});
  EXPECT_EQ(Names(ListFolder(deep + "/")), std::vector<std::string>{"plik.txt"});

  // Moves between two long paths whose long parts differ.
  const std::string other = DeepPath(tmp.Path(), 'e');
  ASSERT_TRUE(ForceFolders(other));
  // Source and target are both too long here, so the rename works between two separately anchored
  // folders.
  ASSERT_TRUE(MoveFile(file, other + "/moved.txt"));
  EXPECT_FALSE(FileExists(file));
  EXPECT_EQ(ReadText(other + "/moved.txt"), "zażółć gęślą jaźń");
  EXPECT_TRUE(SetModificationTime(other + "/moved.txt", 1'000'000'000'123'456'789));
  // Second 1'000'000'000 and nanosecond 123'456'789: the whole value must come back, so the
  // temporary folder has to be on a file system that keeps nanoseconds.
  EXPECT_EQ(Status(other + "/moved.txt")->mtime_ns, 1'000'000'000'123'456'789);
  EXPECT_TRUE(SetMode(other + "/moved.txt", 0600));
  EXPECT_EQ(Status(other + "/moved.txt")->mode & 0777, 0600u);

  EXPECT_TRUE(DeleteFile(other + "/moved.txt"));
  EXPECT_FALSE(DeleteFile(other + "/moved.txt"));
  EXPECT_EQ(FileSize(other + "/moved.txt"), -1);
  EXPECT_FALSE(RemoveFolder(DeepPath(tmp.Path(), 'e').substr(0, other.size() - 201)));  // not empty
  // Works only because the moved file was deleted above; RemoveFolder refuses a folder with
  // entries.
  EXPECT_TRUE(RemoveFolder(other));
  EXPECT_FALSE(FolderExists(other));
}

TEST(LongPaths, IntermediateLinksAreFollowed) {
  TempFolder tmp;
  const std::string target = DeepPath(tmp.Path() + "/real", 'r');
  ASSERT_TRUE(ForceFolders(target));
  ASSERT_EQ(symlink((tmp.Path() + "/real").c_str(), (tmp / "link").c_str()), 0);
  // Below the link the names are the same as under "real", so both spellings lead to one folder
  // and the file written through one must appear through the other.
  const std::string through_link = DeepPath(tmp.Path() + "/link", 'r');
  WriteText(through_link + "/f", "x");
  EXPECT_TRUE(FileExists(target + "/f"));
  // Without follow the status describes the link itself, with follow the folder behind it.
  EXPECT_TRUE(Status(tmp / "link")->is_symlink);
  EXPECT_TRUE(Status(tmp / "link", true)->is_folder);
}

TEST(ForceFolders, Rules) {
  TempFolder tmp;
  try {
    ForceFolders("");
    FAIL() << "an empty path must raise";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.Error(), 3);
    EXPECT_STREQ(e.what(), "Unable to create directory");
  }
  // The root exists, so the upward walk ends at once and nothing is created.
  EXPECT_TRUE(ForceFolders("/"));
  EXPECT_TRUE(ForceFolders(tmp / "a/b/c/"));
  EXPECT_TRUE(FolderExists(tmp / "a/b/c"));
  // The doubled slash must not produce an empty name on the way up: the parent is "a//b", which
  // exists, so only "c2" is created.
  EXPECT_TRUE(ForceFolders(tmp / "a//b/c2"));
  EXPECT_TRUE(FolderExists(tmp / "a/b/c2"));
  WriteText(tmp / "file", "");
  // A plain file stands where a folder is needed. CreateFolder then fails and FolderExists does
  // not excuse it.
  EXPECT_FALSE(ForceFolders(tmp / "file/sub"));
  // Unlike ForceFolders, CreateFolder treats an existing folder as a failure.
  EXPECT_FALSE(CreateFolder(tmp / "a"));
}

TEST(FileQueries, FilesAndFolders) {
  TempFolder tmp;
  WriteText(tmp / "f", "12345");
  EXPECT_TRUE(FileExists(tmp / "f"));
  EXPECT_FALSE(FolderExists(tmp / "f"));
  EXPECT_FALSE(FileExists(tmp.Path()));
  EXPECT_TRUE(FolderExists(tmp.Path()));
  EXPECT_EQ(FileSize(tmp / "f"), 5);
  EXPECT_EQ(FileSize(tmp / "missing"), -1);
  EXPECT_EQ(FileAge(tmp / "missing"), -1);
  EXPECT_EQ(FileAge(tmp.Path()), -1);
  EXPECT_FALSE(Status(tmp / "missing"));
  // A file dated before 1980 still exists; only its DOS age cannot be given.
  ASSERT_TRUE(SetModificationTime(tmp / "f", 100'000'000'000'000'000));
  // 100'000'000 seconds after the epoch is early in 1973, while DOS dates start in 1980. So -1
  // alone does not prove that a file is missing.
  EXPECT_EQ(FileAge(tmp / "f"), -1);
  EXPECT_TRUE(FileExists(tmp / "f"));
}

TEST(Flush, FilesAndFoldersThatExist) {
  TempFolder tmp;
  WriteText(tmp / "f", "12345");
  struct Case {
    bool (*flush)(const std::string&);
    std::string path;
    int error;  // 0 when the flush succeeds
  } cases[] = {
      {FlushFile, tmp / "f", 0},
      {FlushFile, tmp / "missing", ENOENT},
      {FlushFolder, tmp.Path(), 0},
      {FlushFolder, tmp / "f", ENOTDIR},
      {FlushFolder, tmp / "missing", ENOENT},
  };
  for (const Case& c : cases) {
    // Cleared so that an error left by an earlier case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(c.flush(c.path), c.error == 0) << c.path;
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.path;
    }
  }
}

TEST(MoveFile, NeverReplaces) {
  TempFolder tmp;
  WriteText(tmp / "a", "A");
  WriteText(tmp / "b", "B");
  EXPECT_FALSE(MoveFile(tmp / "a", tmp / "b"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadText(tmp / "b"), "B");
  EXPECT_TRUE(MoveFile(tmp / "a", tmp / "c"));
  EXPECT_EQ(ReadText(tmp / "c"), "A");
  // A missing source fails the rename with an error other than EXDEV, so no copy is tried.
  EXPECT_FALSE(MoveFile(tmp / "missing", tmp / "d"));
}

// Between two file systems the file is copied: it arrives whole under its new name, a copy
// an earlier move left half done is no obstacle, and nothing hidden stays beside it.
TEST(MoveFile, BetweenFileSystemsTheCopyArrivesWholeAndNothingStaysBeside) {
  TempFolder here;
  const auto shm = Status("/dev/shm", true);
  if (!shm || !shm->is_folder || shm->device == Status(here.Path(), true)->device)
    GTEST_SKIP() << "no second file system at /dev/shm";
  TempFolder there("/dev/shm");
  const std::string from = there / "archiwum.zip", to = here / "archiwum.zip";
  const std::string bytes(3 * (1 << 20) + 5, 'z');
  WriteText(from, bytes);
  ASSERT_TRUE(SetModificationTime(from, 1'500'000'000'000'000'000));
  WriteText(here / ".archiwum.zip.przenoszenie", "pół kopii");
  ASSERT_TRUE(MoveFile(from, to));
  EXPECT_FALSE(FileExists(from));
  EXPECT_EQ(ReadText(to), bytes);
  EXPECT_EQ(Status(to)->mtime_ns, 1'500'000'000'000'000'000);
  EXPECT_EQ(Names(ListFolder(here.Path())), std::vector<std::string>{"archiwum.zip"});

  WriteText(from, "nowe");
  EXPECT_FALSE(MoveFile(from, to));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadText(from), "nowe");
  EXPECT_EQ(ReadText(to), bytes);
}

TEST(ReplaceFileContents, TheNewContentsTakeThePlaceOfTheOldWithNothingLeftBeside) {
  TempFolder tmp;
  // The first call finds no file to replace and must create it; the second replaces it.
  EXPECT_TRUE(ReplaceFileContents(tmp / "lista", "pierwsza\n"));
  EXPECT_TRUE(ReplaceFileContents(tmp / "lista", "druga\n"));
  EXPECT_EQ(ReadSmallFile(tmp / "lista"), std::optional<std::string>("druga\n"));
  // One entry means that the temporary "lista.new" was renamed away and not left beside the file.
  EXPECT_EQ(ListFolder(tmp.Path()).size(), 1u);
}

TEST(ReplaceFileContents, AMissingFolderFailsWithItsError) {
  TempFolder tmp;
  EXPECT_FALSE(ReplaceFileContents(tmp / "brak/lista", "x"));
  // The error comes from opening the temporary, which needs the same missing folder.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(ReadSmallFile(tmp / "nieistniejacy"));
}

TEST(ListFolder, NamesAreLiteralAndMasksIgnoreCase) {
  TempFolder tmp;
  // The first name contains both wildcards, so a listing that took names for masks would go wrong
  // on it.
  for (const char* name : {"a*b?.txt", "aXbY.txt", "ABC.TXT", "zażółć.txt", "noext"}) {
    WriteText(tmp / name, name);
  }
  ASSERT_TRUE(CreateFolder(tmp / "sub.dir"));
  // Expected names stand in byte order, capitals first. "a*b?.txt" also finds "ABC.TXT", with
  // nothing for the star and "C" for the "?", while "a?b?.txt" does not, as it needs a character
  // between the two letters.
  struct Case {
    std::string mask;
    std::vector<std::string> names;
  } cases[] = {
      {"*", {"ABC.TXT", "a*b?.txt", "aXbY.txt", "noext", "sub.dir", "zażółć.txt"}},
      {"*.*", {"ABC.TXT", "a*b?.txt", "aXbY.txt", "noext", "sub.dir", "zażółć.txt"}},
      {"*.txt", {"ABC.TXT", "a*b?.txt", "aXbY.txt", "zażółć.txt"}},
      {"a*b?.txt", {"ABC.TXT", "a*b?.txt", "aXbY.txt"}},
      {"a?b?.txt", {"a*b?.txt", "aXbY.txt"}},
      {"abc.txt", {"ABC.TXT"}},
      {"za????.txt", {"zażółć.txt"}},
      {"*.dir", {"sub.dir"}},
      {"q*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(ListFolder(tmp.Path(), c.mask)), c.names) << c.mask;
  const auto entries = ListFolder(tmp.Path(), "sub.dir");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].status.is_folder);
  EXPECT_EQ(ReadText(tmp / "a*b?.txt"), "a*b?.txt");
  EXPECT_THROW(ListFolder(tmp / "missing"), EOSError);
  // An existing file raises too, because the folder is opened with O_DIRECTORY.
  EXPECT_THROW(ListFolder(tmp / "noext"), EOSError);
}

TEST(MatchesMask, Table) {
  // The long row of a's has no "c" to end on; a matcher that tried each star at every place would
  // take extremely long over it, while remembering only the last star keeps it quick.
  struct Case {
    const char* name;
    const char* mask;
    bool matches;
  } cases[] = {
      {"abc", "ABC", true},
      {"abc", "a?c", true},
      {"abc", "*c", true},
      {"abc", "*b", false},
      {"abc", "a*b*c*", true},
      {"", "*", true},
      {"", "?", false},
      {"", "", true},
      {"a", "", false},
      {"a.b", "*.*", true},
      {"ab", "*.*", false},
      {"Zażółć.TXT", "zaż??ć.txt", true},  // "?" is one character, however many bytes
      {"zażółć", "za?????", false},
      {"ZAŻÓŁĆ", "zażółć", false},  // letters beyond ASCII keep their case
      {"ZAŻÓŁĆ", "zaŻÓŁĆ", true},
      {"x\xff", "x?", true},    // a stray byte counts as one character
      {"x\xc5", "x?", true},    // a cut sequence as well
      {"a*b", "a\\*b", false},  // no escapes: "\" is a plain character
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*a*a*c", false},
      {"archive.zip.tmp", "*.tmp", true},
      {"archive.zip.tmp", "*.zip", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << c.name << " ~ " << c.mask;
  }
}

TEST(OpenPath, DescriptorsDoNotLeakIntoCommands) {
  TempFolder tmp;
  UniqueFd fd = OpenPath(tmp / "f", O_WRONLY | O_CREAT);
  ASSERT_TRUE(fd.Valid());
  // The flags passed above do not ask for close-on-exec, so OpenPath must have added it.
  EXPECT_NE(fcntl(fd.Get(), F_GETFD) & FD_CLOEXEC, 0);
  UniqueFd moved = std::move(fd);
  // Reading the moved-from object is intended: the move releases its descriptor and leaves it
  // invalid, so only one owner closes it.
  EXPECT_FALSE(fd.Valid());
  EXPECT_TRUE(moved.Valid());
  EXPECT_FALSE(OpenPath(tmp / "missing", O_RDONLY).Valid());
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace vtx::fs
