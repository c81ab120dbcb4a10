/*
 * Checks the switches, the unit text and the service actions without touching the machine's
 * systemd. ServiceManagerTest gives each manager two folders inside a temporary one and a
 * systemctl that merely records its calls, so the tests can compare the files left behind and the
 * order of the commands. Failures are produced by changing the fake's answer or by naming a folder
 * that does not exist. Messages are compared as text because users read them.
 */
#include "platform/systemd_unit.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"

namespace vtx::systemd {
namespace {

using testing::FileText;

// A complete, valid unit; tests change the one value they are about, most often the program path.
ServiceUnit WorkerUnit(std::string program = "/opt/vtx/bin/VTXWorker") {
  ServiceUnit unit;
  unit.unit_name = "vtxworker.service";
  unit.display_name = "Morva Backup System - Worker";
  unit.description = "Moduł wykonywania zadań systemu archiwizacji danych";
  unit.program = std::move(program);
  unit.environment = {{"VTX_WORKER_HOME", "/var/lib/vtxworker"}};
  unit.timeout_stop_sec = 7200;
  return unit;
}

TEST(CommandSwitches, WordsWithOrWithoutPrefixInAnyCase) {
  CommandSwitches switches({"-install", "/Silent", "FORCE", "--start", "xSERVICE"});
  EXPECT_TRUE(switches.Has("INSTALL"));
  EXPECT_TRUE(switches.Has("SILENT"));
  EXPECT_TRUE(switches.Has("force"));
  // "--start" loses one "-" and remains "-start".
  EXPECT_FALSE(switches.Has("START"));  // one prefix character only
  EXPECT_FALSE(switches.Has("SERVICE"));
  // The order of the list decides, not that of the command line: "-install" is given first, yet
  // FORCE stands before INSTALL in the list.
  EXPECT_EQ(switches.FirstOf({"UNINSTALL", "FORCE", "INSTALL"}), "FORCE");
  EXPECT_EQ(switches.FirstOf({"STOP"}), "");
}

TEST(CommandSwitches, HostNameIsUpperCasedAndEndsAtPunctuation) {
  // The cases cover each way a name can end: at a blank between arguments, at ":", ";" or "/", and
  // at the end of the line. The characters "&", ",", "-", "." and "_" stay inside a name.
  struct Case {
    std::vector<std::string> arguments;
    std::string host;
  } cases[] = {
      {{"INSTALL", "HOSTNAME:backup01"}, "BACKUP01"},
      {{"-install", "hostname:srv-1.firma_x.pl", "SILENT"}, "SRV-1.FIRMA_X.PL"},
      {{"HOSTNAME:10.0.0.5:4531"}, "10.0.0.5"},
      {{"HOSTNAME:a&b,c;d"}, "A&B,C"},
      {{"HOSTNAME:serwer/x"}, "SERWER"},
      {{"HOSTNAME:"}, ""},
      {{"INSTALL"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommandSwitches(c.arguments).HostName(), c.host);
  // The name is empty here, yet the key was given; HostName alone could not show the difference.
  EXPECT_TRUE(CommandSwitches({"UNINSTALL", "hostname:"}).HasHostName());
  EXPECT_FALSE(CommandSwitches({"UNINSTALL"}).HasHostName());
}

TEST(UnitText, WorkerUnitRunsTheServiceSwitchAndWaitsLongAtStop) {
  // The whole text is compared, so a change to any setting or to their order must be made here
  // too.
  EXPECT_EQ(UnitText(WorkerUnit()),
            "# Morva Backup System - Worker\n"
            "# Moduł wykonywania zadań systemu archiwizacji danych\n"
            "[Unit]\n"
            "Description=Morva Backup System - Worker\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n[Service]\n"
            "Type=notify\n"
            "NotifyAccess=main\n"
            "ExecStart=\"/opt/vtx/bin/VTXWorker\" -SERVICE\n"
            "Environment=\"VTX_WORKER_HOME=/var/lib/vtxworker\"\n"
            "TimeoutStopSec=7200\n"
            "KillMode=mixed\n"
            "Restart=on-failure\n"
            "RestartSec=10\n"
            "\n[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(UnitText, SpecialCharactersOfPathsAreEscaped) {
  // Once the C++ escapes are read, the path holds a blank, "%", "$", two quotes and a backslash.
  // The blank stays as it is inside the quotes, "%" and "$" are doubled, and each quote and the
  // backslash get a backslash in front.
  std::string text = UnitText(WorkerUnit("/opt/a b/100%/$HOME/\"q\"\\x"));
  EXPECT_NE(text.find("ExecStart=\"/opt/a b/100%%/$$HOME/\\\"q\\\"\\\\x\" -SERVICE\n"),
            std::string::npos)
      << text;
}

TEST(UnitText, LineBreaksCannotAddSettings) {
  EXPECT_THROW(UnitText(WorkerUnit("/opt/x\nExecStartPre=/bin/evil")), EOSError);
  ServiceUnit unit = WorkerUnit();
  // The variable's name is valid here, so it is the check of the value that must refuse the line
  // break.
  unit.environment = {{"HOME", "/x\nUser=root"}};
  EXPECT_THROW(UnitText(unit), EOSError);
  // Here the value is harmless and the name is refused for its "=".
  unit.environment = {{"A=B", "x"}};
  EXPECT_THROW(UnitText(unit), EOSError);
}

// A systemctl that records its calls and answers with the given code.
struct FakeSystemctl {
  std::vector<std::string> calls;
  int answer = 0;
  std::string output;
  // The runner keeps a pointer to this object, so the fake must outlive the managers that use it.
  // Changes to `answer` and `output` also reach runners already handed out.
  SystemctlRunner Runner() {
    return [this](const std::vector<std::string>& arguments, std::string& out) {
      std::string call;
      // Puts a blank between words but none in front, so a call reads like "enable
      // vtxworker.service".
      for (const auto& a : arguments) call += (call.empty() ? "" : " ") + a;
      calls.push_back(call);
      out = output;
      return answer;
    };
  }
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manager does not create its folders, so they must exist before a test installs anything.
    ASSERT_TRUE(fs::CreateFolder(folder_ / "units"));
    ASSERT_TRUE(fs::CreateFolder(folder_ / "run-systemd"));
  }
  // Each call makes a new manager, but all share the folder and the fake, so one can remove what
  // another installed. "absent" is never created, which stands for a machine without systemd.
  ServiceManager Manager(bool systemd_running = true) {
    return ServiceManager(folder_ / "units", folder_ / (systemd_running ? "run-systemd" : "absent"),
                          systemctl_.Runner());
  }
  testing::TempFolder folder_;
  FakeSystemctl systemctl_;
};

TEST_F(ServiceManagerTest, InstallWritesTheUnitReloadsAndEnables) {
  Manager().Install(WorkerUnit());
  std::string path = folder_ / "units/vtxworker.service";
  EXPECT_EQ(FileText(path), UnitText(WorkerUnit()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves the permission bits; they must be 0644 whatever the umask of the test run is.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(systemctl_.calls,
            (std::vector<std::string>{"daemon-reload", "enable vtxworker.service"}));
  // A second installation replaces the file.
  Manager().Install(WorkerUnit("/usr/bin/VTXWorker"));
  EXPECT_NE(FileText(path).find("ExecStart=\"/usr/bin/VTXWorker\""), std::string::npos);
}

TEST_F(ServiceManagerTest, UninstallDisablesAndRemoves) {
  Manager().Install(WorkerUnit());
  // Forgets the calls of the installation, so that only those of the removal are compared.
  systemctl_.calls.clear();
  Manager().Uninstall("vtxworker.service");
  EXPECT_FALSE(fs::FileExists(folder_ / "units/vtxworker.service"));
  // The order matters: disabling comes while the file exists, the reload after it has gone.
  EXPECT_EQ(systemctl_.calls,
            (std::vector<std::string>{"disable vtxworker.service", "daemon-reload"}));
  systemctl_.calls.clear();
  Manager().Uninstall("vtxworker.service");  // nothing left to remove
  // Without a unit file, Uninstall returns before it calls systemctl and raises nothing.
  EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(ServiceManagerTest, StartAndStopCallSystemctl) {
  Manager().Install(WorkerUnit());
  systemctl_.calls.clear();
  Manager().Start("vtxworker.service");
  Manager().Stop("vtxworker.service");
  EXPECT_EQ(systemctl_.calls,
            (std::vector<std::string>{"start vtxworker.service", "stop vtxworker.service"}));
}

TEST_F(ServiceManagerTest, FailuresCarryTheTextsAndTheReason) {
  struct Case {
    std::function<void(ServiceManager&)> action;
    std::string message;
  } cases[] = {
      {[](ServiceManager& m) { m.Start("vtxworker.service"); },
       "Nie można uruchomić usługi. Powód: Job failed."},
      {[](ServiceManager& m) { m.Stop("vtxworker.service"); },
       "Nie można zatrzymać usługi. Powód: Job failed."},
      {[](ServiceManager& m) { m.Uninstall("vtxworker.service"); },
       "Nie można usunąć usługi. Powód: Job failed."},
      {[](ServiceManager& m) { m.Install(WorkerUnit()); },
       "Nie można zainstalować usługi Morva Backup System - Worker. Powód: Job failed."},
  };
  for (const auto& c : cases) {
    // Each case starts with an installation that succeeds, so the unit file is there and Start,
    // Stop and Uninstall get as far as systemctl. Only then is the fake made to fail.
    systemctl_.answer = 0;
    Manager().Install(WorkerUnit());
    systemctl_.answer = 1;
    // The line break at the end must be trimmed, as the expected messages end at the full stop.
    systemctl_.output = "Job failed.\n";
    ServiceManager manager = Manager();
    try {
      c.action(manager);
      // Reached only when the action raised nothing; without it such a case would pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const EOSError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST_F(ServiceManagerTest, WithoutSystemdEveryActionSaysSoAndTouchesNothing) {
  ServiceManager manager = Manager(false);
  EXPECT_FALSE(manager.SystemdRunning());
  // The actions are kept as functions so that one loop can hold all four to the same message.
  std::vector<std::function<void()>> actions = {
      [&] { manager.Install(WorkerUnit()); }, [&] { manager.Uninstall("vtxworker.service"); },
      [&] { manager.Start("vtxworker.service"); }, [&] { manager.Stop("vtxworker.service"); }};
  for (const auto& action : actions) {
    try {
      action();
      ADD_FAILURE() << "no failure without systemd";
    } catch (const EOSError& error) {
      std::string text = error.what();
      // Only the start is compared, because the message goes on with the path of the temporary
      // folder.
      EXPECT_EQ(text.rfind("Nie można uzyskać dostępu do menadżera usług. Powód: systemd nie "
                           "działa w tym systemie",
                           0),
                0u)
          << text;
    }
  }
  // Checked after all four actions: the test for systemd must come before any file or command.
  EXPECT_TRUE(systemctl_.calls.empty());
  EXPECT_FALSE(fs::FileExists(folder_ / "units/vtxworker.service"));
}

TEST_F(ServiceManagerTest, StartOfAMissingUnitSaysItCannotBeLoaded) {
  try {
    Manager().Start("vtxworker.service");
    ADD_FAILURE();
  } catch (const EOSError& error) {
    // The rest of the message names a path that differs between runs, so the prefix is enough.
    EXPECT_EQ(std::string(error.what()).rfind("Nie można załadować usługi. Powód: ", 0), 0u);
  }
  // The missing file is noticed before systemctl is asked to start anything.
  EXPECT_TRUE(systemctl_.calls.empty());
}

}  // namespace
}  // namespace vtx::systemd
