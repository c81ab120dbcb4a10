/*
 * Most of these tests run a real session against a fake server on the local host and judge it by
 * the packets it sends and the state it shows; the LocalSettings tests only read ini files. SetUp
 * writes the ini file, and each session test calls Start itself, after any files it needs are in
 * place. Start returns once the registration has been read. Packets are handled on job threads, so
 * effects are polled for or awaited as an answer, and long gaps are crossed by moving the
 * session's clock.
 */
#include "worker/session.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/byte_order.h"
#include "base/date_time.h"
#include "common/commands.h"
#include "common/packets/packet_kinds.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/ini_file.h"
#include "platform/mounter_test_support.h"
#include "worker/fake_server_test_support.h"
#include "worker/local_settings.h"
#include "worker/packet_task.h"
#include "worker/pending_renames.h"

namespace vtx::worker {
namespace {

using ::testing::HasSubstr;

// Polls every 20 ms and gives false on timeout instead of failing, so the caller wraps it in an
// assertion. The condition is tested once more after the last sleep, before the deadline is looked
// at. It runs on the test's thread, so what it reads must be atomic or locked.
template <typename Condition>
bool Eventually(Condition condition, int wait_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A missing file is not an error: each value falls back to its default, and the computer name
// passed in serves as the station name.
TEST(LocalSettings, DefaultsWithoutAFile) {
  testing::TempFolder folder;
  LocalSettings local = ReadLocalSettings(IniFile(folder / "none.ini"), "KOMPUTER");
  EXPECT_EQ(local.host, "127.0.0.1");
  EXPECT_EQ(local.port, 4531);
  EXPECT_EQ(local.station_name, "KOMPUTER");
  EXPECT_EQ(local.block.RECONNECTINTERVAL, 4000);
  EXPECT_EQ(local.block.RESENDINTERVAL, 14000);
  EXPECT_EQ(local.block.SENDBUFFERSIZE, 16384);
  EXPECT_EQ(local.block.CACHESIZE, 200000);
  EXPECT_EQ(local.block.LEVEL, 4);
  EXPECT_EQ(local.block.PRIORITY, 2);
  EXPECT_EQ(local.block.READRETRY, 2);
  EXPECT_EQ(local.block.READRETRYDELAY, 100);
  EXPECT_EQ(local.mount_root, "/mnt/vtx");
  EXPECT_TRUE(local.set_clock);
}

TEST(LocalSettings, SetClockZeroLeavesTheClockAlone) {
  testing::TempFolder folder;
  IniFile ini(folder / "w.ini");
  ini.WriteInteger("CONNECTION", "SETCLOCK", 0);
  EXPECT_FALSE(ReadLocalSettings(ini, "K").set_clock);
  // A non-empty reason is what tells the time job to leave the clock alone, so this class must
  // never answer with an empty one.
  ClockLeftAlone clock;
  EXPECT_NE(clock.ReasonToLeaveAlone(), "");
}

// A negative value first becomes 0 and then meets the range of its key: RECONNECTINTERVAL -20 goes
// to 0 and then up to 10, while CACHESIZE -1 stays at 0 because its range allows that.
TEST(LocalSettings, RangesApplyAfterNegativesBecomeZero) {
  struct Case {
    const char* key;
    const char* value;
    int32_t TWorkerSettings::*field;
    int32_t expected;
  } cases[] = {
      {"RECONNECTINTERVAL", "5", &TWorkerSettings::RECONNECTINTERVAL, 10},
      {"RECONNECTINTERVAL", "99999999", &TWorkerSettings::RECONNECTINTERVAL, 3600000},
      {"RECONNECTINTERVAL", "-20", &TWorkerSettings::RECONNECTINTERVAL, 10},
      {"RECONNECTINTERVAL", "7000", &TWorkerSettings::RECONNECTINTERVAL, 7000},
      {"CACHESIZE", "-1", &TWorkerSettings::CACHESIZE, 0},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so no key written by an earlier case is still in the file.
    testing::TempFolder folder;
    IniFile ini(folder / "w.ini");
    ini.WriteString("CONNECTION", c.key, c.value);
    EXPECT_EQ(ReadLocalSettings(ini, "K").block.*c.field, c.expected) << c.key << "=" << c.value;
  }
  // The same rules hold in the other section, with 12 cut to 9 and -3 raised to 0. VIRTUALNAME
  // takes precedence over the computer name.
  testing::TempFolder folder;
  IniFile ini(folder / "w.ini");
  ini.WriteString("COMPRESSION", "LEVEL", "12");
  ini.WriteString("COMPRESSION", "PRIORITY", "-3");
  ini.WriteString("CONNECTION", "VIRTUALNAME", "WIRTUALNA");
  LocalSettings local = ReadLocalSettings(ini, "K");
  EXPECT_EQ(local.block.LEVEL, 9);
  EXPECT_EQ(local.block.PRIORITY, 0);
  EXPECT_EQ(local.station_name, "WIRTUALNA");
}

using FakeMounter = ::vtx::testing::RecordingMounter;

// Job threads call this while the test looks on, so set_to is atomic, and -1 stands for a clock
// that was not set. The reason has no lock: change it only when no time answer is being handled.
class FakeClock : public SystemClock {
 public:
  std::string ReasonToLeaveAlone() override { return reason; }
  void Set(int64_t unix_ms) override { set_to = unix_ms; }
  std::string reason;
  std::atomic<int64_t> set_to{-1};
};

// A session against a stand-in server, with a clock that the test can move forward.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    IniFile ini(folder_ / "VTXWorker.ini");
    ini.WriteString("CONNECTION", "HOST", "127.0.0.1");
    ini.WriteInteger("CONNECTION", "PORT", server_.Port());
    // A short interval, so a test that makes the worker reconnect waits about 100 ms and not the
    // default 4000.
    ini.WriteInteger("CONNECTION", "RECONNECTINTERVAL", 100);
    ini.WriteString("Mappings", "Y:", "//srv/dane");
  }

  void Start() {
    // Service mode is on because otherwise the session sends its emergency notice after
    // registering, and tests that wait for a message would receive that one first.
    SessionOptions options{folder_ / "VTXWorker.ini", "STACJA", "1.2.3.4", true, {}};
    SessionServices services{mounter_, clock_, [this](int32_t level, const std::string& text) {
                               std::lock_guard guard(log_lock_);
                               log_.push_back(std::to_string(level) + "=" + text);
                             }};
    // The session's clock is the real one plus skew_, so adding to skew_ makes time pass for the
    // session without any waiting.
    session_ = std::make_unique<TClientTask>(std::move(options), std::move(services),
                                             [this] { return MonotonicTicks() + skew_.load(); });
    session_->Start();
    auto connection = server_.Accept();
    ASSERT_TRUE(connection);
    connection_.emplace(std::move(*connection));
    // Reading the registration here proves that it is the first packet on the line and leaves the
    // tests with only what follows it.
    auto registration = connection_->Receive();
    ASSERT_TRUE(registration);
    ASSERT_EQ(registration->Kind(), qpiSETCONNECTION);
  }

  // A session that ended itself fails its test here, even if every check in the body passed. The
  // text is read after Join, when the session thread can no longer change it.
  void TearDown() override {
    if (session_) {
      session_->Stop();
      session_->Join();
      EXPECT_TRUE(session_->FatalError().empty()) << session_->FatalError();
    }
  }

  std::vector<std::string> Log() {
    std::lock_guard guard(log_lock_);
    return log_;
  }

  // The session keeps references to the mounter and the clock and logs into log_, so session_ is
  // declared after them and is destroyed before them.
  testing::TempFolder folder_;
  testing::FakeServer server_;
  FakeMounter mounter_;
  FakeClock clock_;
  std::atomic<int64_t> skew_{0};
  std::mutex log_lock_;
  std::vector<std::string> log_;
  std::unique_ptr<TClientTask> session_;
  std::optional<testing::FakeConnection> connection_;
};

TEST_F(SessionTest, KeepAliveFollowsTwentySecondsOfSilence) {
  Start();
  // The real wait of 2.5 s shows that no keep-alive comes early; the jump of 21 s then carries the
  // session's clock past the limit.
  EXPECT_FALSE(connection_->ReceiveKind(qpiNOOP, 2500).has_value());
  skew_ += 21000;
  auto noop = connection_->ReceiveKind(qpiNOOP, 10000);
  ASSERT_TRUE(noop.has_value());
  EXPECT_EQ(noop->Size(), 2064u);
}

TEST_F(SessionTest, CancelIsAnnouncedOnlyWhileABackupRuns) {
  Start();
  connection_->Send(BuildCancel());
  ASSERT_TRUE(Eventually([&] { return session_->CancelFlag().load(); }));
  // The flag is cleared so that the last check sees the second cancel and not the first. The slot
  // must change before the packet is sent, since the job may look at it at once.
  session_->CancelFlag() = false;
  session_->SetJobSlot(kJobSlotBackup);
  connection_->Send(BuildCancel());
  auto notice = connection_->ReceiveKind(qpiMessage);
  ASSERT_TRUE(notice);
  EXPECT_EQ(ReadWorkerMessage(*notice).text, "Trwa anulowanie zadania...");
  EXPECT_EQ(ReadWorkerMessage(*notice).level, 2000);
  EXPECT_TRUE(Eventually([&] { return session_->CancelFlag().load(); }));
  for (const auto& packet : connection_->skipped)
    EXPECT_NE(packet.Kind(), qpiMessage) << "the idle cancel sent a notice";
}

TEST_F(SessionTest, PacketsAreDroppedWhileAnUpgradeIsInstalled) {
  Start();
  TKtPacket command = BuildExecCommand(EncryptCommandList("ONSTART TRUE CMD \"/C echo x\""));
  session_->SetJobSlot(kJobSlotUpgrade);
  connection_->Send(command);
  // The command would answer within a moment; waiting for that also lets the packet arrive
  // before the slot opens again.
  EXPECT_FALSE(connection_->ReceiveKind(qpiExecCommand, 3000));
  session_->SetJobSlot(kJobSlotIdle);
  connection_->Send(command);
  // Counts answers until 3 s pass without one. Had the first command been held back instead of
  // dropped, its answers would raise the count above that of a single run.
  int pieces = 0;
  while (connection_->ReceiveKind(qpiExecCommand, 3000)) ++pieces;
  EXPECT_EQ(pieces, 3);
}

TEST_F(SessionTest, ChangedSettingsAreStoredAndEmptyTheMappings) {
  Start();
  EXPECT_EQ(session_->Mappings().Entries(), std::vector<std::string>{"Y:=//srv/dane"});
  TWorkerSettings settings;
  // The same interval as in the ini file, so the new command list alone makes the settings count
  // as changed.
  settings.RECONNECTINTERVAL = 100;
  settings.SENDBUFFERSIZE = 1000;
  settings.COMMANDS = EncryptCommandList("AUTO TRUE MAP X:=//srv/a");
  connection_->Send(BuildSettings(settings));
  // Emptying the mappings is the last step of AcceptSettings, so once it shows, the command text,
  // the buffer size and the stored file can be checked without more waiting.
  ASSERT_TRUE(Eventually([&] { return session_->Mappings().Entries().empty(); }));
  EXPECT_EQ(session_->CommandText(), "AUTO TRUE MAP X:=//srv/a");
  EXPECT_EQ(session_->Client().SendBufferSize(), 1000u);
  // The list is stored in its encrypted form, just as it was received, while CommandText gives the
  // plain one.
  EXPECT_EQ(IniFile(folder_ / "VTXWorker.ini").ReadString("COMMANDS", "COMMANDBIN", ""),
            settings.COMMANDS);
}

TEST_F(SessionTest, SettingsThatCannotBeStoredAreReportedAndStillApply) {
  Start();
  // The file is written through "<name>.new"; a folder of that name stops the write.
  ASSERT_TRUE(fs::CreateFolder(folder_ / "VTXWorker.ini.new"));
  TWorkerSettings settings;
  // It has to differ from the 100 in the ini file, or nothing would be written and no write could
  // fail.
  settings.RECONNECTINTERVAL = 300;
  connection_->Send(BuildSettings(settings));
  auto report = connection_->ReceiveKind(qpiMessage);
  ASSERT_TRUE(report);
  EXPECT_THAT(
      ReadWorkerMessage(*report).text,
      ::testing::StartsWith("Nie można zapisać ustawień przekazanych przez serwer. Powód: "));
  EXPECT_THAT(ReadWorkerMessage(*report).text, ::testing::EndsWith(" (21)"));  // EISDIR
  EXPECT_EQ(ReadWorkerMessage(*report).level, 3000);
  // No polling is needed: the settings are taken over before the write is tried, and the report
  // has already arrived.
  EXPECT_EQ(session_->Settings().RECONNECTINTERVAL, 300);
}

TEST_F(SessionTest, CommandAreaWithoutTerminatorIsAnEmptyList) {
  Start();
  std::vector<uint8_t> block = SerializeWorkerSettings(TWorkerSettings{});
  // Fills the command area to its very end, so no zero byte is left to close the text.
  std::fill(block.begin() + 44, block.end(), uint8_t{'A'});
  // The interval of 150 marks this block: once Settings shows it, the command text belongs to the
  // same block, because both are assigned under one lock.
  StoreLE<int32_t>(block.data() + 12, 150);
  connection_->Send(BuildPacket(qpiSettings, {block}));
  ASSERT_TRUE(Eventually([&] { return session_->Settings().RECONNECTINTERVAL == 150; }));
  EXPECT_EQ(session_->CommandText(), "");
}

// The failure stays inside its job: the server gets a report, and the session goes on, as TearDown
// checks by asking for an empty fatal error.
TEST_F(SessionTest, UnknownKindIsReportedAsAFailedJob) {
  Start();
  connection_->Send(BuildPacket(4711, {}));
  auto report = connection_->ReceiveKind(qpiMessage);
  ASSERT_TRUE(report);
  EXPECT_EQ(ReadWorkerMessage(*report).text,
            "Błąd obsługi pakietu Nieznany rodzaj pakietu: 4711. Powód: Nieznany rodzaj pakietu.");
  EXPECT_EQ(ReadWorkerMessage(*report).level, 5000);
}

TEST_F(SessionTest, RegistrationFromTheServerMakesTheWorkerConnectAgain) {
  Start();
  connection_->Send(BuildRegistration({"X", "1"}));
  EXPECT_TRUE(connection_->ClosedByPeer());
  auto again = server_.Accept();
  ASSERT_TRUE(again);
  auto registration = again->Receive();
  ASSERT_TRUE(registration);
  // The worker registers again under its own name, from the packet built at start-up; the "X" it
  // was sent is not taken over.
  EXPECT_EQ(ReadRegistration(*registration).station_name, "STACJA");
}

TEST_F(SessionTest, ServerTimeSetsTheClockOnlyWhenAllowed) {
  Start();
  SystemTime time = UnixToSystemTime(1700000000123);
  connection_->Send(BuildTimeAnswer(time));
  // The first answer must be fully applied before the reason changes, or it might be refused as
  // well.
  ASSERT_TRUE(Eventually([&] { return clock_.set_to.load() == 1700000000123; }));
  clock_.reason = "zegar utrzymuje usługa czasu chronyd";
  clock_.set_to = -1;
  connection_->Send(BuildTimeAnswer(time));
  // The refusal goes to the worker's log and not to the server, so the test polls the log. The -1
  // that remains in set_to shows that Set was not called again.
  ASSERT_TRUE(Eventually([&] { return Log().size() >= 2; }));
  EXPECT_THAT(Log().back(), HasSubstr("pozostawiono bez zmian (zegar utrzymuje usługa czasu"));
  EXPECT_EQ(clock_.set_to.load(), -1);
}

TEST_F(SessionTest, TimeRequestsAreSpacedAtLeastThreeSecondsApart) {
  Start();
  ASSERT_TRUE(connection_->ReceiveKind(qpiTime).has_value());  // the one after registration
  session_->RequestServerTime();
  EXPECT_FALSE(connection_->ReceiveKind(qpiTime, 500).has_value());
  // Even if no real time has passed since the first request, the gap is now at least 3001 ms, just
  // over the required 3000.
  skew_ += 3001;
  session_->RequestServerTime();
  EXPECT_TRUE(connection_->ReceiveKind(qpiTime).has_value());
}

// A job that the session thread still waits on may finish while the host thread's time request
// starts a job of its own and clears away the finished ones.
TEST_F(SessionTest, FinishedJobOutlivesTheReapWhileSomeoneHoldsIt) {
  Start();
  ASSERT_TRUE(connection_->ReceiveKind(qpiTime).has_value());  // the one after registration
  std::shared_ptr<TPacketTask> job = session_->StartJob(BuildCancel());
  ASSERT_TRUE(job->WaitFinished(10000));
  // Without this step the request would be dropped as too early, no job would start and nothing
  // would be cleared away.
  skew_ += 3001;
  session_->RequestServerTime();
  ASSERT_TRUE(connection_->ReceiveKind(qpiTime).has_value());
  // The session's list no longer holds the job by now, so only the test's own share keeps it alive
  // for this call.
  EXPECT_TRUE(job->WaitFinished(0));
}

}  // namespace
}  // namespace vtx::worker

namespace vtx::worker {
namespace {

TEST_F(SessionTest, FilesWaitingBesideTheirTargetsTakeTheirPlaceAtTheStart) {
  testing::TempFolder disk;
  const std::string target = disk / "program.bin";
  // The old content stands in the target, the new one in the ".vtr" file beside it, and the list
  // names just the target. All three must exist before Start, because the list is worked through
  // only at start-up.
  ASSERT_TRUE(fs::ReplaceFileContents(target, "stary"));
  ASSERT_TRUE(fs::ReplaceFileContents(target + ".vtr", "nowy"));
  ASSERT_TRUE(AddPendingRename(folder_ / kPendingRenamesFile, target));
  Start();
  // Start has seen the registration, and the swap comes before the first connect, so the result
  // can be read at once.
  EXPECT_EQ(fs::ReadSmallFile(target), "nowy");
  EXPECT_FALSE(fs::Status(target + ".vtr"));
  EXPECT_FALSE(fs::Status(folder_ / kPendingRenamesFile));
}

TEST_F(SessionTest, ARestorePieceWithARelativePathIsRefusedToTheServer) {
  Start();
  // The piece is given only a pointer and a length, so the text needs a variable that lives until
  // the packet has been built.
  const std::string data = "abc";
  connection_->Send(
      BuildRestorePiece({0,
                         0x20,
                         0,
                         kRestoreOverwrite,
                         "wzgledna/a.txt",
                         {reinterpret_cast<const uint8_t*>(data.data()), data.size()}}));
  auto report = connection_->ReceiveKind(qpiMessage);
  ASSERT_TRUE(report);
  EXPECT_EQ(ReadWorkerMessage(*report).text,
            "Nie można zapisać pliku \"wzgledna/a.txt\". " + std::string(kBadTargetText));
  EXPECT_EQ(ReadWorkerMessage(*report).level, 5000);
}

}  // namespace
}  // namespace vtx::worker
