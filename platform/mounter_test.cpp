#include "platform/mounter.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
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

// Records the programs the mounter runs and, for each, what the files that its words name held
// at that moment (they are gone afterwards), with their modes. A successful rclone mount shows
// up in the mount table, as the kernel would show it; a failed one leaves its reason in its log.
class FakePrograms {
 public:
  explicit FakePrograms(std::string mount_table) : mount_table_(std::move(mount_table)) {}

  std::vector<std::string> calls;
  std::vector<std::string> file_contents;
  std::vector<mode_t> file_modes;
  int answer = 0;                    // of the mounting programs
  std::set<std::string> succeeding;  // programs that succeed whatever the answer
  std::string failure_output = "mount error(13): Permission denied\n";
  std::string rclone_log;

  ProgramRunner Runner() {
    return [this](const std::vector<std::string>& argv, int) {
      calls.push_back(Joined(argv));
      for (const auto& word : argv) Capture(word);
      if (argv[0] == "sh") return ProgramRun{0, "T2JzY3VyZWQ\n"};
      if (argv[0] == "modprobe") return ProgramRun{0, ""};
      if (argv[0] == "rclone") Rclone(argv);
      if (succeeding.count(argv[0])) return ProgramRun{0, ""};
      return ProgramRun{answer, answer ? failure_output : ""};
    };
  }

 private:
  static std::string After(const std::vector<std::string>& argv, const std::string& flag) {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == flag) return argv[i + 1];
    return "";
  }
  void Rclone(const std::vector<std::string>& argv) {
    if (answer != 0) {
      std::ofstream(After(argv, "--log-file")) << rclone_log;
      return;
    }
    std::ofstream(mount_table_, std::ios::app) << "50 32 0:44 / " << argv[5] << " rw - fuse.rclone "
                                               << After(argv, "--devname") << " rw\n";
  }
  void Capture(const std::string& word) {
    std::string path = word.rfind("credentials=", 0) == 0 ? word.substr(12) : word;
    path = path.substr(0, path.find(','));
    struct stat st {};
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return;
    file_contents.push_back(FileText(path));
    file_modes.push_back(st.st_mode & 0777);
  }

  std::string mount_table_;
};

class SystemMounterTest : public ::testing::Test {
 protected:
  SystemMounterTest() {
    MountTable("");
    KernelFileSystems("nodev\tfuse\nnodev\tcifs\n");
  }
  SystemMounter Mounter() {
    return SystemMounter(folder_ / "mnt", programs_.Runner(), folder_ / "mountinfo",
                         folder_ / "filesystems");
  }
  void MountTable(const std::string& text) { std::ofstream(folder_ / "mountinfo") << text; }
  void KernelFileSystems(const std::string& text) {
    std::ofstream(folder_ / "filesystems") << text;
  }
  std::string Point(const std::string& letter) { return folder_ / ("mnt/" + letter); }
  // The files that the programs were given, none of them still there.
  bool AllTemporaryFilesGone() {
    for (const auto& call : programs_.calls)
      for (size_t at = call.find("/vtx-mount-"); at != std::string::npos;
           at = call.find("/vtx-mount-", at + 1)) {
        size_t start = call.rfind(' ', at) + 1, end = call.find_first_of(" ,", at);
        std::string path = call.substr(start, end - start);
        if (path.rfind("credentials=", 0) == 0) path = path.substr(12);
        if (fs::FileExists(path)) return false;
      }
    return true;
  }

  testing::TempFolder folder_;
  FakePrograms programs_{folder_ / "mountinfo"};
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
  EXPECT_EQ(call.find("ta jne"), std::string::npos);
  ASSERT_EQ(programs_.file_contents.size(), 1u);
  EXPECT_EQ(programs_.file_contents[0], "domain=FIRMA\nusername=jan\npassword=ta jne\n");
  EXPECT_EQ(programs_.file_modes[0], 0600u);
  EXPECT_TRUE(fs::FolderExists(Point("X")));
  EXPECT_TRUE(AllTemporaryFilesGone());
}

TEST_F(SystemMounterTest, ShareOnAPortGetsThePortAsAnOption) {
  EXPECT_EQ(Mounter().MapDrive("X:", "//srv:1445/dane", "", "").code, 0);
  EXPECT_EQ(programs_.calls, (std::vector<std::string>{"mount.cifs //srv/dane " + Point("X") +
                                                       " -o guest,port=1445"}));
}

TEST_F(SystemMounterTest, WithoutKernelCifsAShareIsMountedWithRclone) {
  KernelFileSystems("nodev\tfuse\n");
  MountResult result =
      Mounter().MapDrive("x:", "\\\\srv:1445\\dane\\ksiegowosc", "FIRMA\\jan", "ta jne");
  EXPECT_EQ(result.code, 0) << result.text;
  ASSERT_EQ(programs_.calls.size(), 3u);
  EXPECT_EQ(programs_.calls[0], "modprobe -q cifs");
  EXPECT_EQ(programs_.calls[1].rfind(
                "sh -c exec rclone --config \"\" obscure - < \"$1\" rclone-obscure /", 0),
            0u);
  const std::string& mount = programs_.calls[2];
  EXPECT_EQ(mount.rfind("rclone --config /", 0), 0u) << mount;
  EXPECT_NE(mount.find(" mount vtx:dane/ksiegowosc " + Point("X") + " --daemon "),
            std::string::npos)
      << mount;
  EXPECT_NE(mount.find(" --devname //srv:1445/dane/ksiegowosc "), std::string::npos) << mount;
  ASSERT_EQ(programs_.file_contents.size(), 2u);
  EXPECT_EQ(programs_.file_contents[0], "ta jne\n");
  EXPECT_EQ(programs_.file_contents[1],
            "[vtx]\ntype = smb\nhost = srv\nport = 1445\ndomain = FIRMA\nuser = jan\n"
            "pass = T2JzY3VyZWQ\n");
  EXPECT_EQ(programs_.file_modes, (std::vector<mode_t>{0600, 0600}));
  for (const auto& call : programs_.calls) EXPECT_EQ(call.find("ta jne"), std::string::npos);
  EXPECT_TRUE(AllTemporaryFilesGone());
  EXPECT_TRUE(Mounter().Mounted("X:"));
}

TEST_F(SystemMounterTest, RcloneFailureComesBackWithTheReasonFromItsLog) {
  KernelFileSystems("");
  programs_.answer = 1;
  programs_.rclone_log =
      "2027/01/02 09:07:17 Failed to create file system for \"vtx:\": 530 Authentication failed.\n";
  MountResult result = Mounter().MapFtp({"Y:", "ftp.firma.pl", "zle", "jan"});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.text, "Failed to create file system for \"vtx:\": 530 Authentication failed.");
  EXPECT_TRUE(AllTemporaryFilesGone());
}

TEST_F(SystemMounterTest, UnmapUnmountsOnlyWhatIsMounted) {
  EXPECT_EQ(Mounter().Unmap("X:").code, 0);
  EXPECT_TRUE(programs_.calls.empty());
  MountTable("36 25 0:32 / " + Point("X") + " rw - fuse.rclone //srv/dane rw\n");
  EXPECT_EQ(Mounter().Unmap("x:").code, 0);
  EXPECT_EQ(programs_.calls, (std::vector<std::string>{"umount " + Point("X")}));

  // A FUSE mount of an account other than root comes off only with fusermount3.
  programs_.calls.clear();
  programs_.answer = 1;
  programs_.succeeding = {"fusermount3"};
  EXPECT_EQ(Mounter().Unmap("X:").code, 0);
  EXPECT_EQ(programs_.calls,
            (std::vector<std::string>{"umount " + Point("X"), "umount -l " + Point("X"),
                                      "fusermount3 -u " + Point("X")}));
  programs_.succeeding.clear();
  EXPECT_EQ(Mounter().Unmap("X:").text, "mount error(13): Permission denied");
}

TEST_F(SystemMounterTest, DriveAlreadyOnTheShareIsLeftAsItIs) {
  MountTable("36 25 0:32 / " + Point("X") + " rw - cifs //SRV/Dane rw\n");
  EXPECT_EQ(Mounter().MapDrive("X:", "//srv/dane", "", "").code, 0);
  EXPECT_EQ(Mounter().MapDrive("X:", "//srv:1445/dane", "", "").code, 0);  // the port: an option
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
  EXPECT_NE(Mounter().MapDrive("X:", "//srv/dane", "jan\npassword=x", "y").code, 0);
  EXPECT_NE(Mounter().MapFtp({"X:", "-oallow_other", "", ""}).code, 0);
  EXPECT_NE(Mounter().MapFtp({"X:", "host name", "", ""}).code, 0);
  EXPECT_NE(Mounter().MapFtp({"X:", "host:99999", "", ""}).code, 0);
  EXPECT_NE(Mounter().MapDrive("X:", "//srv:x/dane", "", "").code, 0);
  EXPECT_TRUE(programs_.calls.empty());
}

TEST_F(SystemMounterTest, FtpSiteIsMountedWithRcloneFromAPrivateConfiguration) {
  std::string old_login = folder_ / "mnt/.ftp-login-Y";
  fs::ForceFolders(old_login);
  std::ofstream(old_login + "/.netrc") << "machine ftp.firma.pl login jan password tajne\n";
  MountResult result = Mounter().MapFtp({"Y:", "ftp.firma.pl:2121/kopie/", "tajne", "jan"});
  EXPECT_EQ(result.code, 0) << result.text;
  ASSERT_EQ(programs_.calls.size(), 2u);
  EXPECT_NE(programs_.calls[1].find(" mount vtx:kopie " + Point("Y") + " --daemon "),
            std::string::npos);
  EXPECT_NE(programs_.calls[1].find(" --devname ftp://ftp.firma.pl:2121/kopie/ "),
            std::string::npos);
  ASSERT_EQ(programs_.file_contents.size(), 2u);
  EXPECT_EQ(programs_.file_contents[0], "tajne\n");
  EXPECT_EQ(
      programs_.file_contents[1],
      "[vtx]\ntype = ftp\nhost = ftp.firma.pl\nport = 2121\nuser = jan\npass = T2JzY3VyZWQ\n");
  for (const auto& call : programs_.calls) EXPECT_EQ(call.find("tajne"), std::string::npos);
  EXPECT_TRUE(AllTemporaryFilesGone());
  EXPECT_FALSE(fs::FileExists(old_login + "/.netrc"));
}

TEST_F(SystemMounterTest, FtpWithoutLoginIsAnonymousAndNeedsNoPassword) {
  EXPECT_EQ(Mounter().MapFtp({"Y:", "[::1]", "", ""}).code, 0);
  ASSERT_EQ(programs_.calls.size(), 1u);
  ASSERT_EQ(programs_.file_contents.size(), 1u);
  EXPECT_EQ(programs_.file_contents[0], "[vtx]\ntype = ftp\nhost = ::1\nuser = anonymous\n");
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
