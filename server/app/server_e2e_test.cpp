// The real VTXServer program on 127.0.0.1 with a temporary home, and a worker played by the
// test over TCP.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/packets/packet_kinds.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "platform/test_folder.h"
#include "server/app/run_marker.h"
#include "server/catalog/sqlite.h"
#include "server/catalog/catalog_startup.h"
#include "server/net/testing_fakes.h"

// POSIX leaves the declaration of this variable to the program; ServerProcess copies the test's
// environment from it.
extern char** environ;

namespace vtx {
namespace {

using namespace std::chrono_literals;
using testing::TestClient;

// Built from the build folder, and checked by SetUp() before a test tries to start it.
const std::string kServerProgram = std::string(VTX_BIN_DIR) + "/VTXServer";

// Binding to port 0 lets the kernel choose, and getsockname tells the number, which ntohs turns
// into host byte order. The closing frees it for the server that will listen there.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Tries the check, sleeps 20 ms and tries again until the time is up. The steady clock keeps the
// limit right when the system time is changed.
template <typename Check>
bool WaitFor(Check check, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // The last try covers what happened during the final sleep.
  return check();
}

// VTXServer run as a child with its home, its output (standard output and error) in a file.
class ServerProcess {
 public:
  // Starts the child with posix_spawn: builds its arguments and environment as strings, then the
  // pointer arrays, then the redirections. A failed start does not throw; it leaves pid_ at -1,
  // which Started() reports.
  ServerProcess(const std::string& home, std::vector<std::string> switches = {})
      : output_path_(home + "/server-" + std::to_string(++runs_) + ".out") {
    std::vector<std::string> args{kServerProgram};
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<std::string> env{"VTX_SERVER_HOME=" + home};
    // The test's own environment is passed on except for VTX_SERVER_HOME, so a value set in the
    // shell cannot compete with the temporary home. rfind with position 0 tests just the start of
    // the entry.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("VTX_SERVER_HOME=", 0) != 0) env.emplace_back(*e);
    // These arrays point into the strings of args and env, so both vectors must be complete before
    // the pointers are taken: growing them later would move the strings. A null pointer has to end
    // each array.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they were added. Descriptor 1 must already be the file when it
    // is copied to 2; both then share one file position and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc =
        posix_spawn(&pid_, kServerProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn answers an error number and leaves the pid unspecified on failure, so it is set
    // to a value the other methods recognise.
    if (rc != 0) pid_ = -1;
  }
  // A test that ends early leaves no server behind: a child not yet waited for is killed and
  // reaped here. After Wait() pid_ is -1 and nothing happens.
  ~ServerProcess() {
    if (pid_ > 0) Stop(SIGKILL);
  }

  bool Started() const { return pid_ > 0; }
  // Sends the signal and answers the exit code (128 + the signal for a signal).
  int Stop(int signal = SIGTERM) {
    // Without this guard kill would get -1, which addresses all processes the user may signal. A
    // stopped child just answers its code again.
    if (pid_ <= 0) return exit_code_;
    kill(pid_, signal);
    return Wait();
  }
  // Blocks without a time limit until the child ends, and may be called again, when it answers the
  // stored code. A child ended by SIGKILL (9) gives 128 + 9 = 137; -1 remains if none was ever
  // started.
  int Wait() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The pid is forgotten once reaped, because the system may give the number to another process.
    pid_ = -1;
    return exit_code_;
  }
  // Opens the file afresh, so it sees what the child has written so far, perhaps ending in the
  // middle of a line. A file that cannot be opened gives an empty text.
  std::string Output() const {
    std::ifstream in(output_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s) const {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, timeout);
  }

 private:
  // Shared by all objects in the test program, so several servers on one home write to different
  // files.
  static inline int runs_ = 0;
  std::string output_path_;
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// Fields in the order of the SELECT in Log(), which fills them by position.
struct LogRow {
  std::string name;
  int64_t level;
  std::string text;
};

// GoogleTest makes a new object for each test, so every test has its own home, catalog and port
// and the log counts start from nothing. Within one test, servers started one after another share
// them.
class ServerEndToEnd : public ::testing::Test {
 protected:
  ServerEndToEnd() {
    CreateCatalog(home_.Path(), "0.9.0.1", home_ / "store");
    std::ofstream ini(home_ / "VTXServer.ini");
    ini << "[Server]\nListenAddress=127.0.0.1\nPort=" << port_ << "\n";
  }

  // The check is here and not in the constructor because ASSERT macros return from the function,
  // which a constructor does not allow. When it fails, the test body is not run.
  void SetUp() override {
    ASSERT_EQ(access(kServerProgram.c_str(), X_OK), 0)
        << kServerProgram << " is missing: build the VTXServer target first";
  }

  // A station row as the console would have made it.
  void AddStation(const std::string& name, bool time_sync) {
    sql::Database db(home_ / "VTXDataBase.abs", sql::OpenMode::kReadWrite);
    // Only TIMESYNC varies: it decides whether the server sends the time after the settings, which
    // Register() is told through expect_time.
    auto row = db.Prepare("INSERT INTO CON (NAME, DISPLAY, TIMESYNC) VALUES (?, 1, ?)");
    row.BindAll(name, time_sync);
    row.Run();
  }

  // Waiting for the start text keeps a test from connecting to a server that is still preparing
  // its catalog.
  std::unique_ptr<ServerProcess> StartServer(std::vector<std::string> switches = {}) {
    auto server = std::make_unique<ServerProcess>(home_.Path(), std::move(switches));
    EXPECT_TRUE(server->Started());
    EXPECT_TRUE(server->WaitForOutput("Uruchomienie serwera")) << server->Output();
    return server;
  }

  // Plays the worker's side of the opening: sends the registration, then reads the settings packet
  // and, for a station with time sync, the time packet. The connection stays open for as long as
  // the caller keeps the client.
  std::unique_ptr<TestClient> Register(const std::string& name, bool expect_time) {
    auto client = std::make_unique<TestClient>(port_);
    EXPECT_TRUE(client->Connected());
    client->Send(BuildRegistration({name, "0.9.0.1"}));
    auto settings = client->Receive();
    EXPECT_EQ(settings.status, PacketReadStatus::kOk);
    EXPECT_EQ(settings.packet.Kind(), qpiSettings);
    auto block = settings.packet.Item(0);
    EXPECT_TRUE(block && block->size() == 16428u);
    // expect_time must agree with the station's row. A time packet left unread here would be taken
    // by the next Receive() for the answer to something else.
    if (expect_time) {
      EXPECT_EQ(client->Receive().packet.Kind(), qpiTime);
    }
    return client;
  }

  // Opens the catalog read-only next to the running server, and waits up to 5 seconds for a lock
  // instead of failing.
  std::vector<LogRow> Log() {
    sql::Database db(home_ / "VTXDataBase.abs", sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    auto rows = db.Prepare("SELECT NAME, LVL, TEXT FROM LOG ORDER BY rowid");
    std::vector<LogRow> log;
    while (rows.Step()) log.push_back({rows.Text(0), rows.Integer(1), rows.Text(2)});
    return log;
  }
  // Both fields must match exactly, including upper and lower case. The replacement test relies on
  // this to see under which spelling a row was logged.
  size_t CountLog(const std::string& name, const std::string& text) {
    size_t n = 0;
    for (const auto& row : Log())
      if (row.name == name && row.text == text) ++n;
    return n;
  }
  // Rows appear some time after the packet that causes them, so a test waits here instead of
  // counting at once.
  bool WaitForLog(const std::string& name, const std::string& text) {
    return WaitFor([&] { return CountLog(name, text) > 0; });
  }
  bool StationExists(const std::string& name) {
    sql::Database db(home_ / "VTXDataBase.abs", sql::OpenMode::kReadOnly);
    db.SetBusyTimeout(5000);
    auto row = db.Prepare("SELECT COUNT(*) FROM CON WHERE NAME = ?");
    row.Bind(1, name);
    // COUNT(*) gives one row even when nothing matches, so the value decides; two rows for the
    // name would also answer false.
    return row.Step() && row.Integer(0) == 1;
  }

  testing::TempFolder home_;
  uint16_t port_ = FreePort();
};

// Follows two workers, one entered beforehand with time sync and one unknown to the catalog, from
// registration to the server's stop.
TEST_F(ServerEndToEnd, AWorkerRegistersGetsItsSettingsAndTimeAndIsLoggedUntilTheStop) {
  AddStation("E2E-SYNC", true);
  auto server = StartServer();
  auto synced = Register("E2E-SYNC", true);
  EXPECT_TRUE(WaitForLog("E2E-SYNC", "Nawiązano połączenie."));
  // Register() has already read the time sent unasked; this second time packet is the answer to an
  // explicit request.
  synced->Send(BuildTimeRequest());
  auto time = synced->Receive();
  ASSERT_EQ(time.packet.Kind(), qpiTime);
  EXPECT_GE(ReadTimeAnswer(time.packet).year, 2024);
  EXPECT_TRUE(WaitForLog("E2E-SYNC", "Synchronizacja czasu."));

  auto fresh = Register("NOWA-STACJA", false);  // a new row has no time sync
  EXPECT_TRUE(WaitForLog("NOWA-STACJA", "Nawiązano połączenie."));
  EXPECT_TRUE(StationExists("NOWA-STACJA"));
  // The level 3000 given here must come back in the echoed line, which is compared below together
  // with the station and the text.
  fresh->Send(BuildWorkerMessage({"Kopia zakończona z ostrzeżeniami.", 3000}));
  EXPECT_TRUE(WaitForLog("NOWA-STACJA", "Kopia zakończona z ostrzeżeniami."));
  // In the foreground every event also goes to standard error.
  EXPECT_TRUE(server->WaitForOutput("[E2E-SYNC] 2000: Nawiązano połączenie."));
  EXPECT_TRUE(server->WaitForOutput("[NOWA-STACJA] 3000: Kopia zakończona z ostrzeżeniami."));
  // The marker has to exist while the server runs and be gone after the orderly stop, so it is
  // checked on both sides of Stop().
  EXPECT_TRUE(fs::Status(home_ / kRunMarkerName).has_value());

  // Both clients are still connected, so it is the server that ends the connections. Once Stop()
  // has returned, nothing more is written, and the counts below need no waiting.
  EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Output();
  EXPECT_TRUE(synced->WaitForClose());
  EXPECT_EQ(CountLog("E2E-SYNC", "Rozłączenie."), 1u);
  EXPECT_EQ(CountLog("NOWA-STACJA", "Rozłączenie."), 1u);
  EXPECT_EQ(CountLog("*SERWER*", "Zatrzymanie serwera."), 1u);
  EXPECT_EQ(CountLog("*SERWER*", "Zamknięcie programu."), 1u);
  EXPECT_FALSE(fs::Status(home_ / kRunMarkerName).has_value());
}

// Covers damage before registration, when there is only an address to log under, and after it,
// when the station is known.
TEST_F(ServerEndToEnd, DamagedPacketsAreLoggedUnderTheAddressAndTheConnectionClosed) {
  auto server = StartServer();
  {
    TestClient client(port_);
    // Read as a little-endian 32-bit number, these four bytes give 4. No registration comes first,
    // so the row is expected under 127.0.0.1.
    std::vector<uint8_t> four{4, 0, 0, 0};
    client.SendBytes(four);
    EXPECT_TRUE(client.WaitForClose());
  }
  EXPECT_TRUE(
      WaitForLog("127.0.0.1", "[TCPEXEC] Rozmiar odebranego pakietu jest mniejszy niż 4 bajty."));
  {
    auto client = Register("E2E-BROKEN", false);
    TKtPacket message = BuildWorkerMessage({"abc", 2000});
    // The bytes are copied out to be altered while the packet keeps its proper form.
    std::vector<uint8_t> broken(message.Bytes().begin(), message.Bytes().end());
    // The text "abc" has three bytes, so 3 becomes 2. The number is overwritten in place, and the
    // packet keeps its total length.
    WriteInt32LE(broken.data() + 12, 2);  // the first item claims one byte less than it has
    client->SendBytes(broken);
    EXPECT_TRUE(client->WaitForClose());
  }
  // The size logged is that of the undamaged message, since the change moved no bytes. Building
  // the message again saves writing the number down here.
  EXPECT_TRUE(WaitForLog("E2E-BROKEN",
                         FormatText("Odebrano uszkodzony pakiet. Rozmiar: %D",
                                    {static_cast<int>(BuildWorkerMessage({"abc", 2000}).Size())})));
  EXPECT_TRUE(WaitForLog("E2E-BROKEN", "Rozłączenie."));
  EXPECT_EQ(server->Stop(), 0);
}

// The second registration uses lower case on purpose: it must count as the same station, and its
// rows must still appear under E2E-TWICE.
TEST_F(ServerEndToEnd, ANewConnectionOfTheSameStationReplacesTheOldOne) {
  auto server = StartServer();
  auto first = Register("E2E-TWICE", false);
  EXPECT_TRUE(WaitForLog("E2E-TWICE", "Nawiązano połączenie."));
  auto second = Register("e2e-twice", false);
  EXPECT_TRUE(first->WaitForClose());
  EXPECT_TRUE(WaitForLog("E2E-TWICE",
                         "Nastąpiło ponowne połączenie. Aktualne połączenie zostaje przerwane."));
  // Shows that the new connection survived the closing of the old one.
  second->Send(BuildWorkerMessage({"nadal połączona", 2000}));
  EXPECT_TRUE(WaitForLog("E2E-TWICE", "nadal połączona"));
  // By now the old connection is closed and a later message is in the log, yet no disconnection
  // row may exist: a replaced connection logs the replacement text instead. The single row comes
  // with the stop.
  EXPECT_EQ(CountLog("E2E-TWICE", "Rozłączenie."), 0u);
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_EQ(CountLog("E2E-TWICE", "Rozłączenie."), 1u);
}

// Three runs on one home: one killed, one that finds the traces and repairs, and one after an
// orderly end that must notice nothing.
TEST_F(ServerEndToEnd, AnUnexpectedEndIsNoticedAndRepairedAtTheNextStart) {
  auto crashed = StartServer();
  // SIGKILL cannot be caught, so the program has no chance to remove its marker; the exit code is
  // 137.
  EXPECT_EQ(crashed->Stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(fs::Status(home_ / kRunMarkerName).has_value());
  auto server = StartServer({"-repairdb"});
  EXPECT_NE(server->Output().find("  Naprawianie bazy danych..."), std::string::npos);
  EXPECT_TRUE(WaitForLog("*SERWER*", "Poprzednie zamknięcie programu było nieoczekiwane"));
  // SIGINT is an orderly stop like SIGTERM, and so the next start must find no marker.
  EXPECT_EQ(server->Stop(SIGINT), 0);
  auto clean = StartServer();
  EXPECT_EQ(clean->Output().find("Naprawianie"), std::string::npos);
  EXPECT_EQ(clean->Stop(), 0);
  // The log spans all three runs, so a count of 1 proves that neither the first nor the last start
  // reported an unexpected end.
  EXPECT_EQ(CountLog("*SERWER*", "Poprzednie zamknięcie programu było nieoczekiwane"), 1u);
}

// The second process fails to get the instance lock and ends with 1 before it creates a RunMarker,
// which is why the marker of the first must still be there.
TEST_F(ServerEndToEnd, OnlyOneServerRunsOnAHome) {
  auto server = StartServer();
  ServerProcess second(home_.Path());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Output().find("VTX Server jest już uruchomiony."), std::string::npos);
  EXPECT_TRUE(fs::Status(home_ / kRunMarkerName).has_value());  // the first one's
  EXPECT_EQ(server->Stop(), 0);
}

// Two failures that end with code 1 and not with the 255 of an exception: a port already taken,
// then a home without a catalog.
TEST_F(ServerEndToEnd, StartFailuresEndTheProgram) {
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Listening matters as well as binding: on Linux a listening socket keeps the port taken even
  // from a program that sets SO_REUSEADDR.
  ASSERT_EQ(listen(blocker, 1), 0);
  ServerProcess busy_port(home_.Path());
  EXPECT_EQ(busy_port.Wait(), 1);
  close(blocker);
  EXPECT_NE(busy_port.Output().find("Błąd podczas uruchamiania serwera TCP. Powód: "),
            std::string::npos)
      << busy_port.Output();
  // A failed start is still an orderly end, so the next start must not take it for a crash.
  EXPECT_FALSE(fs::Status(home_ / kRunMarkerName).has_value());

  // This folder gets an ini file but no catalog, so the start has to end in the catalog step,
  // before any listening.
  testing::TempFolder empty;
  std::ofstream(empty / "VTXServer.ini") << "[Server]\nPort=" << port_ << "\n";
  ServerProcess no_catalog(empty.Path());
  EXPECT_EQ(no_catalog.Wait(), 1);
  EXPECT_NE(no_catalog.Output().find("BŁĄD KRYTYCZNY"), std::string::npos) << no_catalog.Output();
}

}  // namespace
}  // namespace vtx
