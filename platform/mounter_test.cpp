/*
 * Tests the mounter without mounting anything. SystemMounter gets a fake runner that records
 * command lines and login files, and a hand-written mount table in a temporary folder; the tests
 * then compare the recorded calls, the file contents and the results. The fake never changes the
 * table, so a test sets it up before the mapping and it stays as written. The last test alone runs
 * a real shell, to prove the quoting.
 */
#include "platform/mounter.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/process.h"

namespace vtx {
namespace {

using testing::FileText;

// Joins with single blanks and no quoting, so a recorded call is for comparing, not for running.
std::string Joined(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

// Records the programs the mounter runs and, for each, what the files that an option names
// held at that moment (they are gone afterwards), with their modes.
class FakePrograms {
 public:
  std::vector<std::string> calls;
  std::vector<std::string> file_contents;
  std::vector<mode_t> file_modes;
  // The same answer goes to every program, so a nonzero one would make umount fail as well.
  int answer = 0;
  std::string failure_output = "mount error(13): Permission denied\n";

  ProgramRunner Runner() {
    return [this](const std::vector<std::string>& argv, int) {
      calls.push_back(Joined(argv));
      // The files must be read before the runner returns, because MapDrive deletes its credentials
      // file on the way out.
      for (const auto& word : argv) Capture(word);
      return ProgramRun{answer, answer ? failure_output : ""};
    };
  }

 private:
  void Capture(const std::string& word) {
    std::string path;
    // The prefixes are 12 and 5 characters long; rfind with position 0 matches only at the start
    // of the word.
    if (word.rfind("credentials=", 0) == 0) path = word.substr(12);
    if (word.rfind("HOME=", 0) == 0) path = word.substr(5) + "/.netrc";
    if (path.empty()) return;
    struct stat st {};
    // A file that does not exist leaves no entry, so file_contents can be shorter than calls.
    if (::stat(path.c_str(), &st) != 0) return;
    file_contents.push_back(FileText(path));
    file_modes.push_back(st.st_mode & 0777);
  }
};

class SystemMounterTest : public ::testing::Test {
 protected:
  // Builds a new mounter for every call. Its runner points to programs_, so it must not outlive
  // the fixture.
  SystemMounter Mounter() {
    return SystemMounter(folder_ / "mnt", programs_.Runner(), folder_ / "mountinfo");
  }
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the mounter reads it.
  void MountTable(const std::string& text) { std::ofstream(folder_ / "mountinfo") << text; }
  std::string Point(const std::string& letter) { return folder_ / ("mnt/" + letter); }

  testing::TempFolder folder_;
  FakePrograms programs_;
};

TEST(FtpUseParameter, SplitsDriveSitePasswordAndUser) {
  FtpDrive ftp = ParseFtpUseParameter("x: ftp.firma.pl tajne /user:jan");
  EXPECT_EQ(ftp.drive, "X:");
  EXPECT_EQ(ftp.site, "ftp.firma.pl");
  EXPECT_EQ(ftp.password, "tajne");
  EXPECT_EQ(ftp.user, "jan");
  // The password and the user may both be missing; they stay empty.
  EXPECT_EQ(ParseFtpUseParameter("Y: host").user, "");
  EXPECT_THROW(ParseFtpUseParameter("   "), EParseError);
}

TEST(ShareSource, WindowsAndUnixFormsAgree) {
  EXPECT_EQ(ShareSource("\\\\srv\\dane\\ksiegowosc\\"), "//srv/dane/ksiegowosc");
  EXPECT_EQ(ShareSource("//srv/dane/"), "//srv/dane");
}

TEST_F(SystemMounterTest, ShareIsMountedWithAPrivateCredentialsFile) {
  MountTable("");
  MountResult result = Mounter().MapDrive("x:", "\\\\srv\\dane", "FIRMA\\jan", "ta jne");
  EXPECT_EQ(result.code, 0) << result.text;
  ASSERT_EQ(programs_.calls.size(), 1u);
  const std::string& call = programs_.calls[0];
  EXPECT_EQ(call.rfind("mount.cifs //srv/dane " + Point("X") + " -o credentials=", 0), 0u) << call;
  // The password must not appear anywhere on the command line.
  EXPECT_EQ(call.find("ta jne"), std::string::npos);
  ASSERT_EQ(programs_.file_contents.size(), 1u);
  EXPECT_EQ(programs_.file_contents[0], "domain=FIRMA\nusername=jan\npassword=ta jne\n");
  EXPECT_EQ(programs_.file_modes[0], 0600u);
  EXPECT_TRUE(fs::FolderExists(Point("X")));
  // The credentials do not outlive the mount.
  EXPECT_FALSE(fs::FileExists(call.substr(call.find("credentials=") + 12)));
}

TEST_F(SystemMounterTest, DriveAlreadyOnTheShareIsLeftAsItIs) {
  // The table spells the share in other letter case, which still counts as the same place.
  MountTable("36 25 0:32 / " + Point("X") + " rw - cifs //SRV/Dane rw\n");
  EXPECT_EQ(Mounter().MapDrive("X:", "//srv/dane", "", "").code, 0);
  EXPECT_TRUE(programs_.calls.empty());
}

TEST_F(SystemMounterTest, AnotherMountIsReplaced) {
  MountTable("36 25 0:32 / " + Point("X") + " rw - cifs //old/share rw\n");
  EXPECT_EQ(Mounter().MapDrive("X:", "//srv/dane", "", "").code, 0);
  // The plain umount succeeds, so no "umount -l" follows, and with neither user nor password the
  // share is mounted as a guest.
  EXPECT_EQ(programs_.calls,
            (std::vector<std::string>{"umount " + Point("X"),
                                      "mount.cifs //srv/dane " + Point("X") + " -o guest"}));
}

TEST_F(SystemMounterTest, MountTableEscapesAreRead) {
  // The first mount point ends in an escaped blank, so it is the folder "X " and must not be taken
  // for "X". The second line has the optional field "shared:1" before the "-".
  MountTable("36 25 0:32 / " + folder_.Path() + "/mnt/X\\040 rw - cifs //a/b rw\n" +
             "37 25 0:33 / " + Point("Y") + " rw shared:1 - cifs //srv/my\\040share rw\n");
  EXPECT_EQ(Mounter().MountedSource(Point("Y")), "//srv/my share");
  EXPECT_EQ(Mounter().MountedSource(Point("X")), "");
}

TEST_F(SystemMounterTest, FailuresComeBackWithTheProgramsText) {
  MountTable("");
  programs_.answer = 32;
  MountResult result = Mounter().MapDrive("X:", "//srv/dane", "jan", "x");
  EXPECT_EQ(result.code, 32);
  // The trailing line break is trimmed. "mount error(13)" does not contain "mount error(1)", so
  // the exit code 32 stays and does not become EPERM.
  EXPECT_EQ(result.text, "mount error(13): Permission denied");
}

TEST_F(SystemMounterTest, AnAccountThatMayNotMountIsToldApart) {
  MountTable("");
  programs_.answer = 32;
  // The exit code is 32 both times; the text alone turns it into EPERM.
  for (const char* output : {"mount error(1): Operation not permitted\n",
                             "mount: only root can use \"--options\" option\n"}) {
    programs_.failure_output = output;
    MountResult result = Mounter().MapDrive("X:", "//srv/dane", "jan", "x");
    EXPECT_EQ(result.code, EPERM) << output;
    EXPECT_EQ(result.text + "\n", output);
  }
}

TEST_F(SystemMounterTest, UnsafeValuesAreRefusedBeforeAnythingRuns) {
  MountTable("");
  EXPECT_NE(Mounter().MapDrive("1:", "//srv/dane", "", "").code, 0);
  EXPECT_NE(Mounter().MapDrive("X:", "srv/dane", "", "").code, 0);
  // The line break would have put a second password line into the credentials file.
  EXPECT_NE(Mounter().MapDrive("X:", "//srv/dane", "jan\npassword=x", "y").code, 0);
  // A site must begin with a letter, a digit or "[".
  EXPECT_NE(Mounter().MapFtp({"X:", "-oallow_other", "", ""}).code, 0);
  EXPECT_NE(Mounter().MapFtp({"X:", "host name", "", ""}).code, 0);
  // Not even umount has run, so a refusal leaves the present mount as it was.
  EXPECT_TRUE(programs_.calls.empty());
}

TEST_F(SystemMounterTest, FtpLoginGoesIntoAPrivateNetrc) {
  MountTable("");
  // The order is that of FtpDrive: drive, site, password, user.
  MountResult result = Mounter().MapFtp({"Y:", "ftp.firma.pl:2121/kopie", "tajne", "jan"});
  EXPECT_EQ(result.code, 0) << result.text;
  ASSERT_EQ(programs_.calls.size(), 1u);
  std::string login = folder_ / "mnt/.ftp-login-Y";
  EXPECT_EQ(programs_.calls[0],
            "env HOME=" + login + " curlftpfs ftp://ftp.firma.pl:2121/kopie/ " + Point("Y"));
  ASSERT_EQ(programs_.file_contents.size(), 1u);
  // The netrc names the host alone, without ":2121/kopie", while the URL above keeps the port and
  // the folder.
  EXPECT_EQ(programs_.file_contents[0], "machine ftp.firma.pl login jan password tajne\n");
  EXPECT_EQ(programs_.file_modes[0], 0600u);
  struct stat st {};
  ASSERT_EQ(::stat(login.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SystemMounterTest, FtpDriveOnTheSiteIsLeftAsItIs) {
  // The source only contains the site, and in other letter case than the request below.
  MountTable("40 25 0:40 / " + Point("Y") +
             " rw - fuse.curlftpfs curlftpfs#ftp://ftp.firma.pl/ rw\n");
  EXPECT_EQ(Mounter().MapFtp({"Y:", "FTP.firma.pl", "", ""}).code, 0);
  EXPECT_TRUE(programs_.calls.empty());
}

TEST(ShellCommandLine, EveryWordIsTakenLiterally) {
  // printf repeats its format for each remaining word, so every word comes back followed by "|".
  // The empty last word shows as the second "|" at the end, and "$(id)" must come back unexpanded.
  std::string line = ShellCommandLine({"printf", "%s|", "a b", "$(id)", "'q'", "\"x\"\\", ""});
  CapturedRun run = RunCaptured(line, 10000);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.output, "a b|$(id)|'q'|\"x\"\\||");
}

}  // namespace
}  // namespace vtx
