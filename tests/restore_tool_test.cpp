// End-to-end tests of "vtxtool restore": chains of archives made by the tool are restored
// into a folder exactly as the source tree was at each archive's time.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <string>

#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "tests/program_test_support.h"

namespace vtx {
namespace {

using vtx::testing::FileText;
using vtx::testing::Noise;
using vtx::testing::Quote;
using vtx::testing::RunVtxtool;
using vtx::testing::TempFolder;
using vtx::testing::ToolRun;
using vtx::testing::WriteText;

std::string Text(size_t n, char salt) {
  std::string s;
  while (s.size() < n) s += std::string("kopia zapasowa ") + salt + " ";
  // Each round adds 17 characters, so the loop can overshoot: for n = 100 it stops at 102 and the
  // cut drops the last two.
  return s.substr(0, n);
}

// What a restore must give back of each file: bytes, time (to the DOS two seconds) and the
// permission bits.
struct FileState {
  std::string bytes;
  // Counts units of two seconds, not single seconds: 1,700,000,000 s is held as 850,000,000.
  int64_t seconds = 0;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

// GoogleTest calls this when a comparison fails. It prints the size in place of the content and
// doubles the time back to seconds.
void PrintTo(const FileState& s, std::ostream* os) {
  *os << s.bytes.size() << " B, " << s.seconds * 2 << " s, mode " << std::oct << s.mode << std::dec;
}

std::map<std::string, FileState> Tree(const std::string& root, const std::string& prefix = "") {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::ListFolder(root)) {
    std::string rel = prefix + e.name;
    if (e.status.is_folder) {
      out.merge(Tree(root + "/" + e.name, rel + "/"));
    } else {
      out[rel] = {FileText(root + "/" + e.name), e.status.mtime_ns / 2'000'000'000,
                  e.status.mode & 07777};
    }
  }
  return out;
}

constexpr int64_t kDay = 86400;
// Even, as is kDay, so the times set here lose nothing when they are rounded to two seconds.
constexpr int64_t kStart = 1'700'000'000;
// The 2,500,000-byte file lies above both numbers and the text files lie far below them, so a
// chain holds files on each side of the threshold.
const char kFragments[] = " --frag-threshold 1000000 --frag-size 1000000";

void Touch(const std::string& path, int64_t seconds) {
  fs::SetModificationTime(path, seconds * 1'000'000'000);
}

// A station folder with a full archive F and two incrementals D1 and D2 of one task, and the
// source tree as it was at each of them.
class RestoreChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::ForceFolders(src_ + "/pod");
    fs::ForceFolders(station_);
    WriteText(src_ + "/a.txt", Text(30000, 'a'));
    WriteText(src_ + "/b.txt", Text(20000, 'b'));
    WriteText(src_ + "/pod/c.txt", Text(5000, 'c'));
    WriteText(src_ + "/tylko-odczyt.txt", Text(700, 'r'));
    fs::SetMode(src_ + "/tylko-odczyt.txt", 0444);
    WriteText(src_ + "/duży.bin", Noise(2'500'000, 1));
    for (const char* f : {"a.txt", "b.txt", "pod/c.txt", "tylko-odczyt.txt", "duży.bin"})
      Touch(src_ + "/" + f, kStart);
    full_ = Archive("20261201", {});
    at_full_ = Tree(src_);

    WriteText(src_ + "/a.txt", Text(30001, 'A'));
    Touch(src_ + "/a.txt", kStart + kDay);
    fs::DeleteFile(src_ + "/b.txt");
    WriteText(src_ + "/pod/c.txt", "");
    Touch(src_ + "/pod/c.txt", kStart + kDay);
    std::string big = FileText(src_ + "/duży.bin");
    big.replace(1'500'000, 6, "zmiana");
    WriteText(src_ + "/duży.bin", big);
    Touch(src_ + "/duży.bin", kStart + kDay);
    WriteText(src_ + "/pod/nowy-w-d1.txt", Text(300, 'd'));
    Touch(src_ + "/pod/nowy-w-d1.txt", kStart + kDay);
    first_ = Archive("20261202", {full_});
    at_first_ = Tree(src_);

    WriteText(src_ + "/a.txt", Text(30002, 'Z'));
    Touch(src_ + "/a.txt", kStart + 2 * kDay);
    WriteText(src_ + "/nowy.txt", Text(100, 'n'));
    Touch(src_ + "/nowy.txt", kStart + 2 * kDay);
    second_ = Archive("20261203", {full_, first_});
    at_second_ = Tree(src_);
  }

  std::string Archive(const std::string& day, const std::vector<std::string>& bases,
                      const std::string& extra = "") {
    std::string zip = station_ + "/(CODZIENNA)" + day + "vtx120000000.zip";
    std::string command = "archive create " + Quote(zip) + " " + Quote(src_) + kFragments + extra;
    for (const auto& b : bases) command += " --base " + Quote(b);
    ToolRun run = RunVtxtool(command);
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns a string.
    EXPECT_EQ(run.code, 0) << run.output;
    return zip;
  }

  ToolRun Restore(const std::string& target, const std::string& options = "") {
    // The station is given in lower case although its folder is STACJA1.VTF, so each restore here
    // also relies on the name being matched in any case. The options are appended as they are and
    // must begin with a space.
    return RunVtxtool("restore " + Quote(dir_ / "magazyn") + " stacja1 CODZIENNA " + Quote(target) +
                      options);
  }

  // The restored copy of the source folder (stored names keep the whole path).
  std::map<std::string, FileState> Restored(const std::string& target) {
    // src_ is absolute, so joining the texts is enough: with target /t/cel and source /t/dane the
    // copy lies in /t/cel/t/dane.
    return Tree(target + src_);
  }

  // Has to stay first, because the initial values of src_ and station_ are built from it.
  TempFolder dir_;
  std::string src_ = dir_ / "dane";
  std::string station_ = dir_ / "magazyn/STACJA1.VTF";
  std::string full_, first_, second_;
  std::map<std::string, FileState> at_full_, at_first_, at_second_;
};

TEST_F(RestoreChainTest, EachArchiveGivesBackTheTreeAsItWasThen) {
  struct Case {
    const char* name;
    std::string options;
    const std::map<std::string, FileState>* tree;
  } cases[] = {{"newest", "", &at_second_},
               {"first incremental", " --at '(CODZIENNA)20261202vtx120000000.zip'", &at_first_},
               {"full", " --at '(CODZIENNA)20261201vtx120000000.zip'", &at_full_}};
  for (const Case& c : cases) {
    // Each case gets its own target, so files left by an earlier restore cannot hide a missing
    // one.
    std::string target = dir_ / (std::string("cel-") + c.name);
    ToolRun run = Restore(target, c.options);
    EXPECT_EQ(run.code, 0) << c.name << "\n" << run.output;
    EXPECT_EQ(Restored(target), *c.tree) << c.name;
  }
}

TEST_F(RestoreChainTest, AMissingMiddleArchiveIsReportedAndLeavesNoEmptyFiles) {
  ASSERT_TRUE(fs::DeleteFile(first_));
  std::string target = dir_ / "cel";
  ToolRun run = Restore(target);
  // One lost file makes the exit code 1 but does not stop the restore of the others. The message
  // shows the stored name, which has no leading slash, hence substr(1) below.
  EXPECT_EQ(run.code, 1) << run.output;
  // The file made between the full archive and the deleted one lay only in the deleted one.
  EXPECT_NE(run.output.find("Nie odnaleziono pliku: " + src_.substr(1) + "/pod/nowy-w-d1.txt"),
            std::string::npos)
      << run.output;
  auto restored = Restored(target);
  EXPECT_FALSE(restored.count("pod/nowy-w-d1.txt"));
  EXPECT_EQ(restored.at("a.txt"), at_second_.at("a.txt"));
  // This file has not changed since the full archive and a.txt lies in the newest one, so both
  // ends of the broken chain are still used.
  EXPECT_EQ(restored.at("tylko-odczyt.txt"), at_second_.at("tylko-odczyt.txt"));
}

TEST_F(RestoreChainTest, MasksChooseFilesAndExistingOnesCanBeKept) {
  std::string target = dir_ / "cel";
  std::string a = target + src_ + "/a.txt";
  fs::ForceFolders(target + src_);
  WriteText(a, "moja wersja");
  ToolRun run = Restore(target, " --mask '*/pod/*' --mask '*/A.TXT' --keep-existing");
  EXPECT_EQ(run.code, 0) << run.output;
  auto restored = Restored(target);
  EXPECT_EQ(restored.at("a.txt").bytes, "moja wersja");
  EXPECT_EQ(restored.at("pod/c.txt"), at_second_.at("pod/c.txt"));
  EXPECT_FALSE(restored.count("nowy.txt"));
  EXPECT_FALSE(restored.count("duży.bin"));
}

TEST_F(RestoreChainTest, AReplacedFileKeepsItsModeAndNoTemporaryIsLeft) {
  std::string target = dir_ / "cel";
  std::string a = target + src_ + "/a.txt";
  fs::ForceFolders(target + src_);
  WriteText(a, "stara wersja");
  fs::SetMode(a, 0600);
  ToolRun run = Restore(target);
  EXPECT_EQ(run.code, 0) << run.output;
  auto status = fs::Status(a);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->mode & 07777, 0600u);
  EXPECT_EQ(FileText(a), at_second_.at("a.txt").bytes);
  for (const auto& e : fs::ListFolder(target + src_, ".*"))
    ADD_FAILURE() << "left behind: " << e.name;
}

TEST(RestoreTool, EncryptedChainsWithARotatedPasswordComeBack) {
  TempFolder dir;
  std::string src = dir / "dane", station = dir / "magazyn/STACJA1.VTF";
  fs::ForceFolders(src);
  fs::ForceFolders(station);
  WriteText(src + "/stały.txt", Text(9000, 's'));
  WriteText(src + "/zmienny.txt", Text(9000, 'z'));
  Touch(src + "/stały.txt", kStart);
  Touch(src + "/zmienny.txt", kStart);
  std::string full = station + "/(ZAD)20261201vtx120000000.zip";
  std::string inc = station + "/(ZAD)20261202vtx120000000.zip";
  ASSERT_EQ(RunVtxtool("archive create " + Quote(full) + " " + Quote(src) +
                       " --crypto 1 --password pierwsze")
                .code,
            0);
  WriteText(src + "/zmienny.txt", Text(9001, 'Z'));
  Touch(src + "/zmienny.txt", kStart + kDay);
  ASSERT_EQ(RunVtxtool("archive create " + Quote(inc) + " " + Quote(src) +
                       " --crypto 2 --password drugie --base " + Quote(full))
                .code,
            0);
  std::string target = dir / "cel";
  ToolRun run = RunVtxtool("restore " + Quote(dir / "magazyn") + " STACJA1 ZAD " + Quote(target) +
                           " --password drugie --password pierwsze");
  EXPECT_EQ(run.code, 0) << run.output;
  EXPECT_EQ(FileText(target + src + "/stały.txt"), Text(9000, 's'));
  EXPECT_EQ(FileText(target + src + "/zmienny.txt"), Text(9001, 'Z'));

  ToolRun without = RunVtxtool("restore " + Quote(dir / "magazyn") + " STACJA1 ZAD " +
                               Quote(dir / "cel2") + " --password drugie");
  EXPECT_EQ(without.code, 1) << without.output;
  EXPECT_FALSE(fs::FileExists(dir / "cel2" + src + "/stały.txt"));
}

TEST(RestoreTool, NamesLeadingOutsideTheTargetRestoreNothingThere) {
  TempFolder dir;
  std::string station = dir / "magazyn/STACJA1.VTF";
  fs::ForceFolders(station);
  fs::ForceFolders(dir / "cel");
  fs::ForceFolders(dir / "poza");
  ASSERT_EQ(::symlink((dir / "poza").c_str(), (dir / "cel/dowiązanie").c_str()), 0);
  std::string zip = station + "/(ZAD)20261201vtx120000000.zip";
  std::string script =
      "import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1],'w')\n"
      "for n in ['../../x1', '/x2', 'a/../../x3', 'dowiązanie/x4', 'zły\\x01znak', 'dobry.txt']:\n"
      "  z.writestr(zipfile.ZipInfo(n, (2024,1,1,0,0,0)), 'treść')\n"
      "z.comment=b'\"koniec\"'\n"
      "z.close()\n";
  WriteText(dir / "zrob.py", script);
  ASSERT_EQ(std::system(("python3 " + Quote(dir / "zrob.py") + " " + Quote(zip)).c_str()), 0);
  ToolRun run =
      RunVtxtool("restore " + Quote(dir / "magazyn") + " STACJA1 ZAD " + Quote(dir / "cel"));
  EXPECT_EQ(run.code, 1) << run.output;
  EXPECT_EQ(FileText(dir / "cel/dobry.txt"), "treść");
  EXPECT_TRUE(fs::ListFolder(dir / "poza").empty());
  for (const char* outside : {"x1", "x2", "x3"}) {
    EXPECT_FALSE(fs::FileExists(dir / outside)) << outside;
    EXPECT_FALSE(fs::FileExists(dir.Path() + "/../" + outside)) << outside;
  }
  EXPECT_FALSE(fs::FileExists("/x2"));
}

}  // namespace
}  // namespace vtx
