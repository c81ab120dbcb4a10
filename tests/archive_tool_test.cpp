// End-to-end tests of "vtxtool archive": archives made by the tool are read back by the tool,
// by unzip and by Python's zipfile.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "tests/loop_mount_test_support.h"
#include "tests/program_test_support.h"

namespace vtx {
namespace {

using vtx::testing::FileText;
using vtx::testing::Noise;
using vtx::testing::Quote;
using vtx::testing::TempFolder;
using vtx::testing::WriteText;

// The exit code with standard output and standard error in one text. The status stays -1 when the
// shell could not be started or did not exit normally, so it never equals a real exit code.
struct Result {
  int status = -1;
  std::string output;
};

// The redirection is appended to the end of the line, so in a line of several commands it applies
// to the last one. The pipe is read to its end before pclose, which lets a command with long
// output finish instead of blocking on a full pipe.
Result Shell(const std::string& command) {
  Result r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) r.output.append(buffer, n);
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Ends with a space, so callers append the subcommand directly.
std::string Tool() {
  return Quote(std::string(VTX_BIN_DIR) + "/vtxtool") + " archive ";
}

bool Have(const std::string& program) {
  return Shell("command -v " + program).status == 0;
}

// Each line ends with the length reached so far, so no two lines are equal. The cut is made by
// bytes and may split a letter. A longer text starts with the shorter one: Text(40001) is
// Text(40000) plus one byte.
std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "Zażółć gęślą jaźń " + std::to_string(s.size()) + "\n";
  return s.substr(0, n);
}

// Relative path -> content ("/" for a folder) of everything under the folder.
std::map<std::string, std::string> Tree(const std::string& root, const std::string& prefix = "") {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::ListFolder(root)) {
    std::string rel = prefix + e.name;
    if (e.status.is_folder) {
      out[rel] = "/";
      auto sub = Tree(root + "/" + e.name, rel + "/");
      out.insert(sub.begin(), sub.end());
    } else {
      out[rel] = FileText(root + "/" + e.name);
    }
  }
  return out;
}

// The sample the tests back up: Polish names, an empty file, text, noise, nested folders.
std::string MakeSample(const TempFolder& dir) {
  std::string src = dir / "źródło";
  fs::ForceFolders(src + "/Zażółć/gęślą jaźń");
  fs::ForceFolders(src + "/pusty folder");
  WriteText(src + "/Zażółć/gęślą jaźń/Łódź – notatka.txt", Text(20000));
  WriteText(src + "/pusty.txt", "");
  WriteText(src + "/szum.bin", Noise(1100000, 1));
  WriteText(src + "/tekst.txt", Text(1300000));
  return src;
}

// Where the sample lies inside an extraction folder (stored names keep the whole path).
std::string Inside(const std::string& extracted, const std::string& source) {
  // Plain joining is enough because the source is an absolute path and brings its own "/".
  return extracted + source;
}

TEST(ArchiveTool, UnencryptedArchivesPassCommonToolsAndExtractToTheSameBytes) {
  TempFolder dir;
  std::string src = MakeSample(dir);
  std::string zip = dir / "kopia.zip";
  Result created = Shell(Tool() + "create " + Quote(zip) + " " + Quote(src) + " --level 4");
  ASSERT_EQ(created.status, 0) << created.output;
  auto expected = Tree(src);
  // Three folders and four files. Without this check a sample that could not be read would compare
  // as equal to an extraction that is just as empty.
  ASSERT_EQ(expected.size(), 7u);

  Result ours = Shell(Tool() + "extract " + Quote(zip) + " " + Quote(dir / "nasze"));
  ASSERT_EQ(ours.status, 0) << ours.output;
  EXPECT_EQ(Tree(Inside(dir / "nasze", src)), expected);
  EXPECT_EQ(Shell(Tool() + "verify " + Quote(zip)).status, 0);

  // The outside programs are optional: where one is missing its checks are left out and the test
  // still counts.
  if (Have("unzip")) {
    Result t = Shell("unzip -t " + Quote(zip));
    EXPECT_EQ(t.status, 0) << t.output;
    Result x = Shell("unzip -q " + Quote(zip) + " -d " + Quote(dir / "unzip"));
    EXPECT_EQ(x.status, 0) << x.output;
    EXPECT_EQ(Tree(Inside(dir / "unzip", src)), expected);
  }
  if (Have("python3")) {
    Result t = Shell("python3 -m zipfile -t " + Quote(zip));
    EXPECT_EQ(t.status, 0) << t.output;
    Result x = Shell("python3 -m zipfile -e " + Quote(zip) + " " + Quote(dir / "python"));
    EXPECT_EQ(x.status, 0) << x.output;
    EXPECT_EQ(Tree(Inside(dir / "python", src)), expected);
  }
  Result list = Shell(Tool() + "list " + Quote(zip));
  EXPECT_NE(list.output.find("gęślą jaźń/Łódź – notatka.txt"), std::string::npos) << list.output;
}

TEST(ArchiveTool, EncryptedArchivesOpenWithTheRightPasswordOfTheList) {
  TempFolder dir;
  std::string src = dir / "dane";
  fs::ForceFolders(src);
  WriteText(src + "/a.txt", Text(100000));
  WriteText(src + "/b.bin", Noise(70000, 2));
  for (int method : {1, 2, 3}) {
    std::string zip = dir / ("szyfr" + std::to_string(method) + ".zip");
    Result c = Shell(Tool() + "create " + Quote(zip) + " " + Quote(src) + " --crypto " +
                     std::to_string(method) + " --password 'hasło tajne'");
    ASSERT_EQ(c.status, 0) << c.output;
    EXPECT_EQ(Shell(Tool() + "verify " + Quote(zip) + " --password złe").status, 1);
    Result v = Shell(Tool() + "verify " + Quote(zip) + " --password złe --password 'hasło tajne'");
    EXPECT_EQ(v.status, 0) << v.output;
    std::string out = dir / ("wyj" + std::to_string(method));
    Result x = Shell(Tool() + "extract " + Quote(zip) + " " + Quote(out) +
                     " --password inne --password 'hasło tajne'");
    EXPECT_EQ(x.status, 0) << x.output;
    EXPECT_EQ(Tree(Inside(out, src)), Tree(src));
    Result s = Shell(Tool() + "stats " + Quote(zip) + " --password x");
    EXPECT_EQ(s.status, 1);
    EXPECT_NE(s.output.find("(FN=1)"), std::string::npos) << s.output;
  }
  EXPECT_NE(Shell(Tool() + "create " + Quote(dir / "z.zip") + " " + Quote(src) +
                  " --crypto 4 --password x")
                .status,
            0);
}

TEST(ArchiveTool, AnIncrementalStoresOnlyTheChangedFileAndFragmentsComeBackWhole) {
  TempFolder dir;
  std::string src = dir / "dane";
  fs::ForceFolders(src);
  WriteText(src + "/stały.txt", Text(30000));
  WriteText(src + "/zmienny.txt", Text(40000));
  std::string big = Noise(2500000, 3);
  WriteText(src + "/duży.bin", big);
  fs::SetModificationTime(src + "/stały.txt", 1'600'000'000LL * 1'000'000'000);
  fs::SetModificationTime(src + "/zmienny.txt", 1'600'000'000LL * 1'000'000'000);
  fs::SetModificationTime(src + "/duży.bin", 1'600'000'000LL * 1'000'000'000);
  std::string frag = " --frag-threshold 1000000 --frag-size 1000000";
  std::string full = dir / "pełna.zip", inc = dir / "przyrost.zip";
  ASSERT_EQ(Shell(Tool() + "create " + Quote(full) + " " + Quote(src) + frag).status, 0);
  WriteText(src + "/zmienny.txt", Text(40001));
  Result c =
      Shell(Tool() + "create " + Quote(inc) + " " + Quote(src) + frag + " --base " + Quote(full));
  ASSERT_EQ(c.status, 0) << c.output;
  Result s = Shell(Tool() + "stats " + Quote(inc));
  EXPECT_NE(s.output.find("Zapisanych plików: 1\n"), std::string::npos) << s.output;
  EXPECT_NE(s.output.find("Zapisanych fragmentów: 0\n"), std::string::npos) << s.output;
  Result x = Shell(Tool() + "extract " + Quote(inc) + " " + Quote(dir / "x"));
  EXPECT_NE(x.output.find("starszych archiwach"), std::string::npos) << x.output;
  EXPECT_EQ(FileText(Inside(dir / "x", src) + "/zmienny.txt"), Text(40001));
  Result y = Shell(Tool() + "extract " + Quote(full) + " " + Quote(dir / "y"));
  EXPECT_EQ(y.status, 0) << y.output;
  EXPECT_TRUE(FileText(Inside(dir / "y", src) + "/duży.bin") == big);
}

// Overwrites bytes in the middle of the file, keeping its size, and moves its time on.
void EditInPlace(const std::string& path, int64_t offset, const std::string& bytes,
                 int64_t unix_seconds) {
  // Opening for both reading and writing keeps the content; opening for writing alone would
  // truncate the file.
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing comes before setting the time, because bytes flushed later would move the modification
  // time to the present again.
  f.close();
  fs::SetModificationTime(path, unix_seconds * 1'000'000'000);
}

// The fragment numbers ("00000002") of the file's fragments the archive holds with data, by
// the tool's own list.
std::vector<std::string> FragmentsWithData(const std::string& zip, const std::string& file) {
  Result list = Shell(Tool() + "list " + Quote(zip));
  std::vector<std::string> out;
  // The list shows names without the leading "/", after a space. The closing "/" limits the match
  // to the fragments of this file.
  std::string prefix = " " + file.substr(1) + "/";
  size_t at = 0;
  while ((at = list.output.find(prefix, at)) != std::string::npos) {
    size_t end = list.output.find('\n', at);
    // The match starts at the space before the name, and the marks column takes the five
    // characters in front of it. Its second character is B for an entry without data, and such
    // fragments are left out.
    std::string marks = list.output.substr(at - 5, 4);
    if (marks[1] != 'B')
      out.push_back(list.output.substr(at + prefix.size(), end - at - prefix.size()));
    // The search resumes at the end of the line, so one line gives at most one number.
    at = end;
  }
  return out;
}

constexpr int64_t kFirstTime = 1'600'000'000;
const char kFragmentOptions[] = " --frag-threshold 1000000 --frag-size 1000000";

// A large file in three fragments, archived in full.
struct FragmentedSample {
  explicit FragmentedSample(const TempFolder& dir)
      : src(dir / "dane"), big(src + "/duży.bin"), full(dir / "pełna.zip") {
    fs::ForceFolders(src);
    WriteText(big, Noise(2500000, 4));
    fs::SetModificationTime(big, kFirstTime * 1'000'000'000);
    created = Shell(Tool() + "create " + Quote(full) + " " + Quote(src) + kFragmentOptions);
  }
  Result Create(const std::string& zip, const std::vector<std::string>& bases) const {
    std::string command = Tool() + "create " + Quote(zip) + " " + Quote(src) + kFragmentOptions;
    for (const auto& b : bases) command += " --base " + Quote(b);
    return Shell(command);
  }
  std::string src, big, full;
  Result created;
};

TEST(ArchiveTool, AnIncrementalAfterAFullArchiveStoresOnlyTheChangedFragment) {
  TempFolder dir;
  FragmentedSample sample(dir);
  ASSERT_EQ(sample.created.status, 0) << sample.created.output;
  ASSERT_EQ(FragmentsWithData(sample.full, sample.big),
            (std::vector<std::string>{"00000001", "00000002", "00000003"}));
  // Offset 1,500,000 lies in the second fragment. The size does not change, so the later time is
  // what marks the file as modified.
  EditInPlace(sample.big, 1'500'000, "zmiana", kFirstTime + 100);
  std::string inc = dir / "przyrost.zip";
  Result c = sample.Create(inc, {sample.full});
  ASSERT_EQ(c.status, 0) << c.output;
  EXPECT_EQ(FragmentsWithData(inc, sample.big), std::vector<std::string>{"00000002"});
}

TEST(ArchiveTool, TheBaseArchivesAreTakenInTheOrderOfTheirOwnTimes) {
  TempFolder dir;
  FragmentedSample sample(dir);
  ASSERT_EQ(sample.created.status, 0) << sample.created.output;
  EditInPlace(sample.big, 1'500'000, "zmiana", kFirstTime + 100);
  std::string second = dir / "druga.zip";
  ASSERT_EQ(sample.Create(second, {sample.full}).status, 0);
  // Offset 2,200,000 lies in the third fragment. The second archive already holds the changed
  // fragment 2, so only fragment 3 is new against the latest state. If the bases were applied in
  // command order, "newest first" would end with the full archive and fragment 2 would be stored
  // again.
  EditInPlace(sample.big, 2'200'000, "znowu", kFirstTime + 200);
  struct Case {
    const char* what;
    std::vector<std::string> bases;
  };
  const Case cases[] = {{"oldest first", {sample.full, second}},
                        {"newest first", {second, sample.full}}};
  for (const Case& c : cases) {
    std::string zip = dir / (std::string(c.what) + ".zip");
    Result r = sample.Create(zip, c.bases);
    ASSERT_EQ(r.status, 0) << c.what << "\n" << r.output;
    EXPECT_EQ(FragmentsWithData(zip, sample.big), std::vector<std::string>{"00000003"}) << c.what;
  }
}

TEST(ArchiveTool, ExtractionNeverWritesOutsideTheTargetFolder) {
  if (!Have("python3")) GTEST_SKIP() << "python3 is missing";
  TempFolder dir;
  std::string zip = dir / "wrogie.zip";
  std::string script =
      "import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1],'w')\n"
      "z.writestr('../uciekinier.txt','x')\n"
      "z.writestr('a/../../uciekinier2.txt','x')\n"
      "z.writestr('/bezwzględny.txt','y')\n"
      "z.writestr('link/przez-dowiązanie.txt','z')\n"
      "z.writestr('dobry.txt','ok')\n"
      "z.close()\n";
  WriteText(dir / "make.py", script);
  ASSERT_EQ(Shell("python3 " + Quote(dir / "make.py") + " " + Quote(zip)).status, 0);
  std::string target = dir / "cel/wewnątrz";
  fs::ForceFolders(target);
  fs::ForceFolders(dir / "na-zewnątrz");
  ASSERT_EQ(symlink((dir / "na-zewnątrz").c_str(), (target + "/link").c_str()), 0);
  Result x = Shell(Tool() + "extract " + Quote(zip) + " " + Quote(target));
  EXPECT_EQ(x.status, 1) << x.output;
  EXPECT_FALSE(fs::FileExists(dir / "cel/uciekinier.txt"));
  EXPECT_FALSE(fs::FileExists(dir / "uciekinier2.txt"));
  EXPECT_FALSE(fs::FileExists(dir / "na-zewnątrz/przez-dowiązanie.txt"));
  EXPECT_EQ(FileText(target + "/bezwzględny.txt"), "y");
  EXPECT_EQ(FileText(target + "/dobry.txt"), "ok");
}

}  // namespace
}  // namespace vtx

namespace vtx {
namespace {

// The pass numbers stamped at the start of each 64 KiB block of the file.
std::vector<uint32_t> BlockPasses(const std::string& bytes) {
  std::vector<uint32_t> passes;
  // The bound asks for four whole bytes, so a short tail gives no number and an empty file gives
  // an empty list.
  for (size_t at = 0; at + 4 <= bytes.size(); at += 65536) {
    uint32_t pass = 0;
    std::memcpy(&pass, bytes.data() + at, 4);
    passes.push_back(pass);
  }
  return passes;
}

// With blocks of 65,536 bytes the file has 16 MiB.
constexpr int kBlocks = 256;

// How the other process rewrites the file in place, block after block, pass after pass.
enum class Rewriting {
  kReopening,  // opens the file anew for each pass, as most programs that save a file do
  kHeldOpen,   // opened it once, before the archive started, and keeps writing through it
};

// The writer, running from the first pass written until the object goes.
class RewritingWriter {
 public:
  RewritingWriter(const TempFolder& dir, const std::string& file, Rewriting how)
      : stop_(file + ".stop") {
    std::string script =
        "import os, struct, sys, time\n"
        "path, blocks, reopen = sys.argv[1], int(sys.argv[2]), sys.argv[3] == '1'\n"
        "fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)\n"
        "for b in range(blocks): os.pwrite(fd, struct.pack('<I', 1) * 16384, b * 65536)\n"
        "os.fsync(fd)\n"
        "open(path + '.ready', 'w').close()\n"
        "p = 2\n"
        "end = time.monotonic() + 300\n"
        "while time.monotonic() < end and not os.path.exists(path + '.stop'):\n"
        "    if reopen: os.close(fd); fd = os.open(path, os.O_RDWR)\n"
        "    for b in range(blocks): os.pwrite(fd, struct.pack('<I', p) * 16384, b * 65536)\n"
        "    p += 1\n";
    WriteText(dir / "writer.py", script);
    Result started = Shell("python3 " + Quote(dir / "writer.py") + " " + Quote(file) + " " +
                           std::to_string(kBlocks) + (how == Rewriting::kReopening ? " 1" : " 0") +
                           " >/dev/null 2>&1 & echo $!");
    pid_ = Trim(started.output);
    for (int i = 0; i < 500 && !fs::FileExists(file + ".ready"); ++i) usleep(10000);
    ready_ = fs::FileExists(file + ".ready");
  }
  ~RewritingWriter() {
    WriteText(stop_, "");
    if (!pid_.empty())
      Shell("for i in $(seq 200); do kill -0 " + pid_ +
            " 2>/dev/null || exit 0; sleep 0.05; done; kill -9 " + pid_);
  }
  RewritingWriter(const RewritingWriter&) = delete;
  RewritingWriter& operator=(const RewritingWriter&) = delete;

  bool Ready() const { return ready_; }

 private:
  std::string stop_;
  std::string pid_;
  bool ready_ = false;
};

// A volume of the file system the case needs, loop-mounted under the temporary folder.
std::string NewFolder(const std::string& path) {
  fs::ForceFolders(path);
  return path;
}

// The folder must exist before the volume is mounted on it, so path is declared before mount.
// Destruction goes the other way and releases the mount first.
struct TestVolume {
  TestVolume(const TempFolder& dir, const std::string& type)
      : path(NewFolder(dir / "wolumin")), mount(type, dir / "obraz.img", path) {}
  std::string path;
  vtx::testing::LoopMount mount;
};

// Archives the file through a snapshot with Serpent while the writer goes on.
Result ArchiveWhileRewriting(const std::string& zip, const std::string& file) {
  return Shell(Tool() + "create " + Quote(zip) + " " + Quote(file) +
               " --snapshot --crypto 2 --password tajne");
}

struct RewriteCase {
  const char* name;
  const char* file_system;
  Rewriting how;
};

// Found by the test framework through the namespace; it prints the name of the case instead of the
// raw bytes of the structure.
void PrintTo(const RewriteCase& c, std::ostream* out) {
  *out << c.name;
}

class ArchiveToolSnapshot : public ::testing::TestWithParam<RewriteCase> {};

// The archived file is one state of the file: every block of pass k up to some block, of pass
// k-1 after it. On ext4 the listener sees the writes of descriptors opened after its mark; on
// XFS the file is cloned, whoever writes it.
TEST_P(ArchiveToolSnapshot, ASnapshotArchivesAFileBeingRewrittenAsOneState) {
  const RewriteCase& c = GetParam();
  if (!Have("python3")) GTEST_SKIP() << "python3 is missing";
  std::string unavailable = vtx::testing::LoopMount::Unavailable(c.file_system);
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempFolder dir;
  TestVolume volume(dir, c.file_system);
  ASSERT_TRUE(volume.mount.Mounted()) << volume.mount.Error();
  std::string src = volume.path + "/zmienne";
  fs::ForceFolders(src);
  std::string file = src + "/plik.bin";
  std::string zip = dir / "migawka.zip";
  Result created;
  {
    RewritingWriter writer(dir, file, c.how);
    ASSERT_TRUE(writer.Ready());
    created = ArchiveWhileRewriting(zip, file);
  }
  ASSERT_EQ(created.status, 0) << created.output;
  std::string out = dir / "wyj";
  Result x = Shell(Tool() + "extract " + Quote(zip) + " " + Quote(out) + " --password tajne");
  ASSERT_EQ(x.status, 0) << x.output;
  std::string archived = FileText(Inside(out, src) + "/plik.bin");
  ASSERT_EQ(archived.size(), static_cast<size_t>(kBlocks) * 65536);
  std::vector<uint32_t> passes = BlockPasses(archived);
  for (size_t b = 1; b < passes.size(); ++b) {
    EXPECT_TRUE(passes[b] == passes[b - 1] || passes[b] + 1 == passes[b - 1])
        << "block " << b << " of pass " << passes[b] << " after pass " << passes[b - 1];
  }
  EXPECT_LE(passes.front() - passes.back(), 1u);
}

// The name of the case becomes part of the test name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Writers, ArchiveToolSnapshot,
    ::testing::Values(RewriteCase{"Ext4Reopening", "ext4", Rewriting::kReopening},
                      RewriteCase{"XfsHeldOpen", "xfs", Rewriting::kHeldOpen}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return info.param.name; });

// On ext4 there is no clone, and writes through a descriptor opened before the listener's mark
// pass unseen: the file is reported and skipped, never stored as a mix of states.
TEST(ArchiveTool, OnExt4AFileHeldOpenForWritingSinceBeforeTheArchiveIsSkipped) {
  if (!Have("python3")) GTEST_SKIP() << "python3 is missing";
  std::string unavailable = vtx::testing::LoopMount::Unavailable("ext4");
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  TempFolder dir;
  TestVolume volume(dir, "ext4");
  ASSERT_TRUE(volume.mount.Mounted()) << volume.mount.Error();
  std::string file = volume.path + "/plik.bin";
  Result c;
  {
    RewritingWriter writer(dir, file, Rewriting::kHeldOpen);
    // The ready file is created after the writer has opened its descriptor, so from here on the
    // descriptor is certain to be older than the archive.
    ASSERT_TRUE(writer.Ready());
    c = ArchiveWhileRewriting(dir / "migawka.zip", file);
  }
  // A skipped file gives an exit code of its own, different from the 0 of a complete archive and
  // the 1 of a failed check or extraction.
  EXPECT_EQ(c.status, 3) << c.output;
  EXPECT_NE(c.output.find("pominięto"), std::string::npos) << c.output;
}

}  // namespace
}  // namespace vtx
