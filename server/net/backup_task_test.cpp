// The server's backup job against a real catalog file and a fake worker on real TCP: the
// preparation and its failures, the request, the archive data, the job's end and the choice
// of a task at shutdown.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "common/archive/archive_test_support.h"
#include "common/archive/password_manager.h"
#include "common/archive/wrapper_stream.h"
#include "common/packets/packet_kinds.h"
#include "common/settings_cipher.h"
#include "server/catalog/backup_log_queries.h"
#include "server/catalog/catalog_layer.h"
#include "server/catalog/catalog_test_support.h"
#include "server/net/backup_task.h"
#include "server/net/net_test_support.h"
#include "server/net/peer_catalog.h"
#include "server/net/store_path.h"
#include "server/net/tcp_server.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;
using testing::TestClient;

constexpr char kServerVersion[] = "7.1.0.5";
constexpr char kWorkerVersion[] = "7.1.2.3";
// 64 * 2^20 is 67108864 bytes. The test archives stay far below it, and a piece of 16 bytes at
// this limit minus 8 ends 8 bytes past it.
constexpr int64_t kArchiveSizeLimit = int64_t{64} << 20;

// One row of the LOG table, cut down to the columns the tests compare.
struct LoggedRow {
  int32_t level;
  std::string text;
  int32_t kind;
  std::string task;
};

// A stretch of archive data and the position it belongs to. The offset travels with the bytes, so
// tests may reorder, repeat or drop pieces.
struct Piece {
  int64_t offset;
  std::vector<uint8_t> bytes;
};

// The pieces a worker sends for an archive of `files` text files, as its output stream cuts
// them.
std::vector<Piece> PiecesOfArchive(const std::string& archive_path, int files) {
  std::vector<Piece> pieces;
  TZipForgeWrapperStream out(archive_path, 0,
                             [&](const uint8_t* data, const std::string&, size_t n, int64_t at) {
                               pieces.push_back({at, std::vector<uint8_t>(data, data + n)});
                             });
  ZipWriterOptions options;
  options.threads = 1;
  options.comment.enabled = true;
  // Times count in days, so 1.0 / 1440 is one minute: the archive says it was begun a minute ago.
  options.comment.start_time = Now() - 1.0 / 1440;
  options.comment.original_path = archive_path;
  options.comment.computer_name = "PC1";
  options.comment.worker_version = kWorkerVersion;
  {
    testing::ArchiveMaker archive(out, options);
    std::vector<ArchiveSource> sources;
    // Each file differs in size and seed: file 0 has 40000 bytes, file 4 has 40148. Noise hardly
    // compresses, so the archive is long enough to be cut into several pieces.
    for (int i = 0; i < files; ++i)
      sources.push_back(testing::MemorySource("home/jan/f" + std::to_string(i) + ".txt",
                                              testing::NoiseBytes(40000 + i * 37, i)));
    archive.storer.AddSources(sources);
    archive.writer.Close();
  }
  // Called when the block above has destroyed the maker, so nothing can write to the stream any
  // more.
  out.Finish();
  return pieces;
}

// A task that is fit to run as it stands: it has a file list and asks for no encryption. LastTerm
// 100 lies far in the past, so a test can see when the end of a job has moved it.
TTask Task(const std::string& name, bool is_default = false) {
  TTask task;
  task.TaskName = name;
  task.TaskDefault = is_default;
  task.RangeIncluds = "/home/jan";
  task.LastTerm = 100;
  task.NextTerm = NewTaskNextTerm;
  return task;
}

class BackupJobTest : public ::testing::Test {
 protected:
  // PC1 to PC4 hold the four preparation slots (held until Release) and PC5 waits for one.
  void FourPreparingAndPc5Waiting(std::vector<std::unique_ptr<TestClient>>& clients) {
    for (int i = 1; i <= 5; ++i) {
      AddStation("PC" + std::to_string(i), {Task("DOKUMENTY", true)});
      clients.push_back(Register("PC" + std::to_string(i)));
    }
    Hold();
    for (int i = 1; i <= 4; ++i) jobs_.Start("PC" + std::to_string(i), "");
    ASSERT_TRUE(WaitHolding(4));
    jobs_.Start("PC5", "");
    ASSERT_TRUE(WaitRow("PC5", "Trwa oczekiwanie na zwolnienie zasobów serwera..."));
  }

  BackupJobTest() : home_(testing::NewCatalog(folder_)), env_(Environment(home_)), db_(env_) {
    // Port 0 lets the system choose a free port; the clients ask for it with Port().
    server_.Start("127.0.0.1", 0);
  }
  ~BackupJobTest() override {
    // A preparation still held in the script hook would never end, and the destructor of jobs_
    // waits for its thread.
    Release();
    server_.Stop();
  }

  static CatalogEnvironment Environment(const std::string& home) {
    CatalogEnvironment env = testing::TestEnvironment(home);
    env.busy_timeout_ms = 5000;  // jobs, connections and the test write at once
    return env;
  }

  BackupServices Services() {
    BackupServices services(peers_, env_);
    services.server_version = kServerVersion;
    // With wait_log_every left at 61 the waiting note is repeated after about 305 ms instead of a
    // minute.
    services.timing.slot_poll = 5ms;
    services.timing.write_attempts = 2;
    services.timing.write_retry = 1ms;
    services.max_archive_size = kArchiveSizeLimit;
    services.run_script_event = [this](IServerSettings&, ICatalogLog&, const std::string& event,
                                       const std::vector<std::string>& args) {
      std::unique_lock guard(lock_);
      // args[1] is the task's name, so an event reads like "BeforeBackup:DOKUMENTY", the form
      // WaitEvent compares.
      events_.push_back(event + ":" + (args.size() > 1 ? args[1] : ""));
      if (event == "BeforeBackup") {
        // holding_ counts the preparations that have arrived here. The wait gives lock_ up while
        // it blocks, so further jobs can arrive and the test can count them; each still keeps its
        // preparation slot.
        ++holding_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !hold_; });
        --holding_;
      }
      changed_.notify_all();
    };
    return services;
  }

  // Preparations wait in "BeforeBackup" until released.
  void Hold() {
    std::lock_guard guard(lock_);
    // Acts on hooks that have yet to wait; a preparation already past "BeforeBackup" is not
    // stopped.
    hold_ = true;
  }
  void Release() {
    std::lock_guard guard(lock_);
    hold_ = false;
    changed_.notify_all();
  }
  bool WaitHolding(int count) {
    std::unique_lock guard(lock_);
    // Answers false after 10 seconds, so a job that never arrives fails the test instead of
    // hanging it.
    return changed_.wait_for(guard, 10s, [&] { return holding_ == count; });
  }
  bool WaitEvent(const std::string& event, size_t count = 1) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [&] {
      // Compares the whole text, event and task, while CountEvents takes a prefix and so counts an
      // event whatever its task.
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= count;
    });
  }

  // The station's row with time synchronisation off, and its tasks.
  void AddStation(const std::string& name, const TTaskList& tasks) {
    // May be called again for a station that exists: its task list is then replaced, which lets a
    // test change the task between jobs. The station is left selected, as ChangeStation needs.
    if (!db_.SelectStation(name)) {
      db_.AddStation(name);
      ASSERT_TRUE(db_.SelectStation(name));
    }
    ChangeStation([&tasks](TSettings& settings) {
      settings.TIMESYNC = false;
      settings.Tasks = tasks;
    });
  }

  // Rewrites the selected station's record as `change` leaves it.
  void ChangeStation(const std::function<void(TSettings&)>& change) {
    // Loads the whole record and writes it back, so fields that `change` leaves alone keep their
    // values.
    TSettings settings = db_.LoadSettings();
    change(settings);
    db_.SaveSettings(settings);
  }

  std::unique_ptr<TestClient> Register(const std::string& name,
                                       const std::string& version = kWorkerVersion) {
    auto client = std::make_unique<TestClient>(server_.Port());
    EXPECT_TRUE(client->Connected());
    client->Send(BuildRegistration({name, version}));
    auto settings = client->Receive();
    EXPECT_EQ(settings.packet.Kind(), qpiSettings);
    // Receiving the settings is not taken as proof that the peer is idle, which the tests rely on
    // when they start a job. Gives up after 500 steps of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && peers_.StateOf(name) != psIdle; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peers_.StateOf(name), psIdle);
    return client;
  }

  BackupRequest ReceiveRequest(TestClient& client) {
    auto answer = client.Receive(10s);
    EXPECT_EQ(answer.status, PacketReadStatus::kOk);
    EXPECT_EQ(answer.packet.Kind(), qpiBackUP);
    // A foreign packet is not parsed as a request; the test has failed already and goes on with an
    // empty one.
    if (answer.packet.Kind() != qpiBackUP) return {};
    return ReadBackupRequest(answer.packet);
  }

  void SendPieces(TestClient& client, const std::string& path, const std::vector<Piece>& pieces) {
    for (const Piece& p : pieces) client.Send(BuildArchivePiece({p.offset, path, p.bytes}));
  }

  // Sends the result and waits until the job's end has run.
  void Finish(TestClient& client, const std::string& path, int32_t result) {
    // Counted before the packet goes out, so that the wait below is for this end and not satisfied
    // by an earlier one.
    size_t before = CountEvents("AfterBackup");
    client.Send(BuildBackupFinished({path, result}));
    std::unique_lock guard(lock_);
    EXPECT_TRUE(changed_.wait_for(guard, 10s, [&] {
      // Counts here rather than through CountEvents, which would lock lock_ a second time on this
      // thread.
      return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](auto& e) {
               return e.rfind("AfterBackup", 0) == 0;
             })) > before;
    }));
  }
  size_t CountEvents(const std::string& prefix) {
    std::lock_guard guard(lock_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](auto& e) { return e.rfind(prefix, 0) == 0; });
  }

  std::vector<LoggedRow> Rows(const std::string& station) { return RowsIn(db_, station); }
  // Static and given its catalog object, because the archive flusher runs on another thread and
  // may not use db_. Rows come in rowid order, the order of writing, which the searches for a
  // first or last row depend on.
  static std::vector<LoggedRow> RowsIn(TVTXDBAbstractionLayer& db, const std::string& station) {
    auto query = db.Database().Connection().Prepare(
        "SELECT LVL, TEXT, LOGTYPE, TASKNAME FROM LOG WHERE NAME = ? COLLATE NOCASE ORDER BY "
        "rowid");
    query.BindAll(station);
    std::vector<LoggedRow> rows;
    while (query.Step())
      rows.push_back({static_cast<int32_t>(query.Integer(0)), query.Text(1),
                      static_cast<int32_t>(query.Integer(2)), query.Text(3)});
    return rows;
  }
  std::optional<LoggedRow> FindRow(const std::string& station, const std::string& text) {
    for (const LoggedRow& row : Rows(station))
      if (row.text == text) return row;
    return std::nullopt;
  }
  std::optional<LoggedRow> WaitRow(const std::string& station, const std::string& text) {
    // Polls because the row is written by another thread. 1000 steps of 10 ms give it about 10
    // seconds; the text must match in full.
    for (int i = 0; i < 1000; ++i) {
      if (auto row = FindRow(station, text)) return row;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  size_t CountRows(const std::string& station, const std::string& text) {
    auto rows = Rows(station);
    return std::count_if(rows.begin(), rows.end(), [&](auto& r) { return r.text == text; });
  }

  // Where archives go for a task without a DestationFolder of its own.
  std::string Store() const { return folder_ / "store"; }

  // Declared first so that it is destroyed last, after the catalog objects and the job threads
  // that use files in it.
  TempFolder folder_;
  std::string home_;
  CatalogEnvironment env_;
  TVTXDBAbstractionLayer db_;  // the test's own, on the test's thread
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool hold_ = false;
  int holding_ = 0;
  NotificationBus bus_;
  TWorkerPeerList peers_{&bus_};
  TTransfCounter counter_{250, 10};
  BackupJobs jobs_{Services()};
  ConnectionServices services_{
      .peers = peers_,
      .bus = bus_,
      .counter = counter_,
      .catalogs = PeerCatalogs(env_),
      .log_unregistered = [](const std::string&, int32_t, const std::string&) {},
      .report_lost_event = {},
      .offer_upgrade = {},
      .routes = jobs_.Routes(),
      .application_mode = true,
      .max_packet_size = 16 << 20,
  };
  // Declared last: it is built when everything its handler uses exists, and destroyed before any
  // of it.
  TcpServer server_{ConnectionHandler(services_)};
};

// The text Report puts before each reason.
const std::string kFailed = "Nie można przeprowadzić archiwizacji. ";

// Takes the job through its refusals in the order it can meet them: station and task in LoadTask,
// the connection in TakePeer, then the file list and the password in Prepare. Each ends as a log
// row of the station, not as an exception for the caller.
TEST_F(BackupJobTest, PreparationFailuresAreLoggedWithTheirLevels) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  AddStation("GONE", {Task("DOKUMENTY", true)});
  TTask empty = Task("PUSTE");
  empty.RangeIncluds = "";
  TTask secret = Task("TAJNE");
  secret.CryptoType = ctSerpent;
  AddStation("PC2", {Task("DOKUMENTY", true), empty, secret});
  auto pc1 = Register("PC1");
  auto pc2 = Register("PC2");

  // A station the catalog does not know still gets its row, under the name that was asked for,
  // because log_name_ starts as a copy of station_.
  jobs_.Start("NOPE", "");
  auto missing =
      WaitRow("NOPE", kFailed + "Błąd wewnętrzny BTE01 - Komputer nie istnieje w bazie.");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->level, 5000);
  EXPECT_EQ(missing->kind, 1200);

  jobs_.Start("PC1", "INNE");
  auto no_task = WaitRow("PC1", kFailed + "Brak określonego zadania.");
  ASSERT_TRUE(no_task);
  EXPECT_EQ(no_task->level, 5000);

  jobs_.Start("GONE", "");
  auto absent = WaitRow("GONE", kFailed + "Stacja robocza \"GONE\" nie jest połączona.");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->level, 5000);
  // Asked for with an empty name, yet logged as DOKUMENTY: the task was loaded before the missing
  // connection was noticed.
  EXPECT_EQ(absent->task, "DOKUMENTY");

  jobs_.Start("PC2", "PUSTE");
  auto no_files = WaitRow("PC2", kFailed + "Nie podano listy plików do archiwizacji.");
  ASSERT_TRUE(no_files);
  EXPECT_EQ(no_files->level, 3000);
  EXPECT_EQ(no_files->task, "PUSTE");
  for (int i = 0; i < 500 && peers_.StateOf("PC2") != psIdle; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peers_.StateOf("PC2"), psIdle);

  // No archive password while the task asks for encryption: no plaintext archive.
  jobs_.Start("PC2", "TAJNE");
  auto no_password =
      WaitRow("PC2", kFailed +
                         "Zadanie wymaga szyfrowania archiwum, ale nie ustawiono hasła szyfrowania "
                         "archiwów. Dodaj hasło w oknie \"Hasła szyfrowania\".");
  ASSERT_TRUE(no_password);
  EXPECT_EQ(no_password->level, 5000);
  // 100 ms of silence are taken to mean that no request was sent.
  EXPECT_FALSE(pc2->Receive(100ms).status == PacketReadStatus::kOk);

  // The one refusal here that reaches the caller: an empty station is turned down before a job
  // exists.
  EXPECT_THROW(jobs_.Start("", ""), EVTXBase);
}

TEST_F(BackupJobTest, AWorkerOfAnotherVersionGetsNoRequest) {
  AddStation("OLD", {Task("DOKUMENTY", true)});
  auto old = Register("OLD", "7.0.9.9");
  jobs_.Start("OLD", "");
  auto row = WaitRow("OLD", kFailed + "Niewłaściwa wersja oprogramowania stacji roboczej.");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->level, 5000);
  EXPECT_NE(old->Receive(100ms).status, PacketReadStatus::kOk);
  // Needs no wait, since Run frees the peer before Execute logs the failure: whoever sees the row
  // finds the peer idle.
  EXPECT_EQ(peers_.StateOf("OLD"), psIdle);
}

// The text of both refusals is the same; the level tells them apart, 2000 while the other job
// prepares and 3000 while its backup runs.
TEST_F(BackupJobTest, ABusyPeerRefusesASecondJob) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  auto client = Register("PC1");
  const std::string busy =
      kFailed + "Poprzednie zadanie w toku. Bieżące zadanie zostało odrzucone.";
  Hold();
  jobs_.Start("PC1", "");
  // Only with the first job caught in the hook is the peer sure to be in psPreparing when the
  // second one starts.
  ASSERT_TRUE(WaitHolding(1));
  jobs_.Start("PC1", "");  // the peer prepares: code 2000
  auto preparing = WaitRow("PC1", busy);
  ASSERT_TRUE(preparing);
  EXPECT_EQ(preparing->level, 2000);
  Release();
  BackupRequest request = ReceiveRequest(*client);
  EXPECT_EQ(peers_.StateOf("PC1"), psBackup);
  jobs_.Start("PC1", "");  // the backup runs: code 3000
  for (int i = 0; i < 500 && CountRows("PC1", busy) < 2; ++i) std::this_thread::sleep_for(10ms);
  auto rows = Rows("PC1");
  ASSERT_EQ(CountRows("PC1", busy), 2u);
  // Searched from the end, because both rows carry the same text and the later one is wanted.
  auto last = std::find_if(rows.rbegin(), rows.rend(), [&](auto& r) { return r.text == busy; });
  EXPECT_EQ(last->level, 3000);
  EXPECT_EQ(peers_.StateOf("PC1"), psBackup);  // the running job keeps its peer
  Finish(*client, request.archive_path, kBackupResultAborted);
}

// Four preparations stopped in the hook keep all four slots, so the fifth job can do nothing but
// poll.
TEST_F(BackupJobTest, TheFifthJobWaitsForASlotAndSaysSo) {
  const std::string waiting = "Trwa oczekiwanie na zwolnienie zasobów serwera...";
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 1; i <= 5; ++i) {
    std::string name = "PC" + std::to_string(i);
    AddStation(name, {Task("DOKUMENTY", true)});
    clients.push_back(Register(name));
  }
  Hold();
  for (int i = 1; i <= 4; ++i) jobs_.Start("PC" + std::to_string(i), "");
  ASSERT_TRUE(WaitHolding(4));
  EXPECT_EQ(jobs_.Preparing(), 4u);
  jobs_.Start("PC5", "");
  auto row = WaitRow("PC5", waiting);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->level, 2000);
  EXPECT_EQ(row->kind, 1200);
  // Again after 61 polls of waiting.
  for (int i = 0; i < 1000 && CountRows("PC5", waiting) < 2; ++i) std::this_thread::sleep_for(5ms);
  // At least two, as the polling goes on while the test looks.
  EXPECT_GE(CountRows("PC5", waiting), 2u);
  // The start is logged only once the slot is held.
  EXPECT_FALSE(FindRow("PC5", "Wykonywanie zadania..."));
  // The peer is taken before the wait for a slot, so a second job for PC5 would be refused even
  // now.
  EXPECT_EQ(peers_.StateOf("PC5"), psPreparing);
  Release();
  for (auto& client : clients) EXPECT_FALSE(ReceiveRequest(*client).archive_path.empty());
  auto start = WaitRow("PC5", "Wykonywanie zadania...");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->kind, 1150);
}

// The slots only ever hold the jobs' addresses; stand-ins are enough here.
TEST(PreparationSlotsTest, AGivenBackSlotWakesAWaiterLongBeforeItsPoll) {
  PreparationSlots slots;
  std::array<char, PreparationSlots::kMaxPreparing + 1> stand_ins{};
  auto job = [&](size_t i) { return reinterpret_cast<TBackupTask*>(&stand_ins[i]); };
  for (size_t i = 0; i < PreparationSlots::kMaxPreparing; ++i) ASSERT_TRUE(slots.TryEnter(job(i)));
  ASSERT_FALSE(slots.TryEnter(job(PreparationSlots::kMaxPreparing)));
  const auto start = std::chrono::steady_clock::now();
  std::jthread waiter([&](std::stop_token stop) { slots.WaitForFree(10min, stop); });
  std::this_thread::sleep_for(50ms);
  slots.Leave(job(0));
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5min);
  EXPECT_TRUE(slots.TryEnter(job(PreparationSlots::kMaxPreparing)));
}

TEST(PreparationSlotsTest, AStopEndsTheWaitForASlot) {
  PreparationSlots slots;
  std::array<char, PreparationSlots::kMaxPreparing> stand_ins{};
  for (auto& c : stand_ins) ASSERT_TRUE(slots.TryEnter(reinterpret_cast<TBackupTask*>(&c)));
  const auto start = std::chrono::steady_clock::now();
  std::jthread waiter([&](std::stop_token stop) { slots.WaitForFree(10min, stop); });
  std::this_thread::sleep_for(50ms);
  waiter.request_stop();
  waiter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5min);
  EXPECT_EQ(slots.Count(), PreparationSlots::kMaxPreparing);
}

TEST_F(BackupJobTest, AWaitingJobEndsWhenItsStationDisconnects) {
  std::vector<std::unique_ptr<TestClient>> clients;
  ASSERT_NO_FATAL_FAILURE(FourPreparingAndPc5Waiting(clients));
  clients[4].reset();
  auto row = WaitRow("PC5", kFailed + "Przygotowania przerwane. Powód: Zakończenie połączenia");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->level, 3000);
  Release();
}

TEST_F(BackupJobTest, AJobWaitingForASlotIsCancelledWithoutTakingOne) {
  std::vector<std::unique_ptr<TestClient>> clients;
  ASSERT_NO_FATAL_FAILURE(FourPreparingAndPc5Waiting(clients));
  jobs_.Cancel(db_, db_, "PC5");
  auto row = WaitRow(
      "PC5", kFailed + "Przygotowania przerwane. Powód: Zadanie anulowane przez użytkownika");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->level, 3000);
  for (int i = 0; i < 500 && peers_.StateOf("PC5") != psIdle; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peers_.StateOf("PC5"), psIdle);
  EXPECT_EQ(jobs_.Preparing(), 4u);
  Release();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(ReceiveRequest(*clients[i]).archive_path.empty());
  EXPECT_EQ(clients[4]->Receive().packet.Kind(), qpiCANCEL);
  EXPECT_NE(clients[4]->Receive(100ms).status, PacketReadStatus::kOk);  // no request after it
}

TEST_F(BackupJobTest, ACancelledPreparationReturnsThePeerToIdle) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  auto client = Register("PC1");
  Hold();
  jobs_.Start("PC1", "");
  // The job now stands in psPreparing with its request unsent, the case in which Cancel stops a
  // job as well as telling the worker.
  ASSERT_TRUE(WaitHolding(1));
  jobs_.Cancel(db_, db_, "PC1");
  EXPECT_TRUE(FindRow("PC1", "Trwa anulowanie zadania..."));
  // The worker is sent qpiCANCEL at once, while the job thread is still held and will see the stop
  // only after Release().
  auto cancel = client->Receive();
  EXPECT_EQ(cancel.packet.Kind(), qpiCANCEL);
  Release();
  auto row = WaitRow(
      "PC1", kFailed + "Przygotowania przerwane. Powód: Zadanie anulowane przez użytkownika");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->level, 3000);
  for (int i = 0; i < 500 && peers_.StateOf("PC1") != psIdle; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peers_.StateOf("PC1"), psIdle);
  EXPECT_NE(client->Receive(100ms).status, PacketReadStatus::kOk);  // no request
}

// Two tasks of one station, so that what depends on the task shows against what comes from the
// station.
TEST_F(BackupJobTest, TheRequestCarriesTheTaskAndTheStation) {
  TTask full = Task("PELNA", true);
  full.BackType = btFull;
  full.RangeExcluds = "*.tmp";
  TTask delta = Task("DELTA");
  delta.BackType = btDelta;
  delta.CryptoType = ctTwofish;
  AddStation("PC1", {full, delta});
  ChangeStation([](TSettings& settings) {
    settings.FRAGTHRESHOLD = 4096;
    settings.FRAGSIZE = 1024;
    settings.BACKUPLOCKEDCANDELAY = true;
  });
  db_.SetZipPasswords(WritePasswordList({{"tajne hasło", "2024-05-17", ""}}));
  auto client = Register("PC1");

  jobs_.Start("PC1", "");
  BackupRequest first = ReceiveRequest(*client);
  EXPECT_EQ(first.include_list, "/home/jan");
  EXPECT_EQ(first.exclude_list, "*.tmp");
  EXPECT_TRUE(first.file_list.empty());
  // The station has 4096 and 1024, but only a btDelta task copies them into its request.
  EXPECT_EQ(first.frag_threshold, 0);
  EXPECT_EQ(first.frag_size, 0);
  EXPECT_TRUE(first.backup_locked);
  EXPECT_TRUE(first.can_delay);
  EXPECT_FALSE(first.can_cancel);
  EXPECT_EQ(first.encryption, 0);
  // The password was enciphered under the peer's name and is read back with the same name.
  EXPECT_EQ(EncryptSettingText(first.password, "PC1", false), "tajne hasło");
  std::string folder = Store() + "/PC1.VTF";
  EXPECT_TRUE(fs::FolderExists(folder));
  EXPECT_EQ(first.archive_path.rfind(folder + "/(PELNA)", 0), 0u) << first.archive_path;
  EXPECT_TRUE(IsArchiveFileName(first.archive_path.substr(folder.size() + 1)));
  EXPECT_EQ(peers_.StateOf("PC1"), psBackup);
  EXPECT_EQ(peers_.Find("PC1")->TaskName(), "PELNA");
  Finish(*client, first.archive_path, kBackupResultAborted);
  EXPECT_EQ(peers_.StateOf("PC1"), psIdle);

  // The task is called DELTA; the lookup takes no notice of case.
  jobs_.Start("PC1", "delta");
  BackupRequest second = ReceiveRequest(*client);
  EXPECT_EQ(second.frag_threshold, 4096);
  EXPECT_EQ(second.frag_size, 1024);
  EXPECT_EQ(second.encryption, ctTwofish);
  Finish(*client, second.archive_path, kBackupResultAborted);
  auto rows = Rows("PC1");
  ASSERT_TRUE(FindRow("PC1", "Wykonywanie zadania..."));
  // FindRow answers the earliest match, so this is the row of the first job, not of DELTA.
  EXPECT_EQ(FindRow("PC1", "Wykonywanie zadania...")->task, "PELNA");
}

// The archive path a job hands the worker lies where the end of the job will accept it; a
// root the end would refuse stops the job before the worker writes anything.
TEST_F(BackupJobTest, TheArchivePathIsChosenByTheRuleThatAcceptsItsData) {
  const std::string base = folder_.Path();
  // The first three roots are absolute and are brought to their plain form: x/.. cancels out, the
  // leading // becomes one slash, ./ and the slash at the end go. The last is relative, and
  // StoreRoot refuses it.
  struct Case {
    std::string root;
    std::string folder;  // empty: refused at the start
  } cases[] = {
      {base + "/x/../kopie", base + "/kopie/PC1.VTF"},
      {"/" + base + "/kopie2", base + "/kopie2/PC1.VTF"},  // begins with "//"
      {base + "/./kopie3/", base + "/kopie3/PC1.VTF"},
      {"kopie-wzgledne", ""},
  };
  auto client = Register("PC1");
  for (const Case& c : cases) {
    TTask task = Task("DOKUMENTY", true);
    task.DestationFolder = c.root;
    // Replaces the one task of the station, so each round runs with the root of its case.
    AddStation("PC1", {task});
    jobs_.Start("PC1", "");
    if (c.folder.empty()) {
      auto row = WaitRow("PC1", kFailed +
                                    "Ścieżka magazynu archiwów musi być bezwzględna "
                                    "(zaczynać się od \"/\"): \"" +
                                    c.root + "\".");
      ASSERT_TRUE(row) << c.root;
      EXPECT_EQ(row->level, 5000);
      EXPECT_NE(client->Receive(100ms).status, PacketReadStatus::kOk) << c.root;
      continue;
    }
    BackupRequest request = ReceiveRequest(*client);
    EXPECT_EQ(request.archive_path.rfind(c.folder + "/(DOKUMENTY)", 0), 0u) << request.archive_path;
    // Asks the same rule that CheckArchivePath applied, but with the roots gathered from all the
    // station's tasks instead of the one root of this job.
    EXPECT_TRUE(IsStationArchivePath(request.archive_path, "PC1", StationStoreRoots(db_, db_)))
        << request.archive_path;
    // Ends the job so that the peer is idle for the next round.
    Finish(*client, request.archive_path, kBackupResultAborted);
  }
}

TEST_F(BackupJobTest, AVerifiedArchiveIsKeptWithItsStatisticsAndTerms) {
  TTask task = Task("DOKUMENTY", true);
  task.ScheduleType = stDaily;
  task.PeriodicallyFull = 3;
  // Twelve hours ago, so the task is due; the end of the job must move this into the future.
  task.NextTerm = Now() - 0.5;
  AddStation("PC1", {task});
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  BackupRequest request = ReceiveRequest(*client);
  std::vector<Piece> pieces = PiecesOfArchive(request.archive_path, 5);
  ASSERT_GT(pieces.size(), 1u);
  // Out of order, and the start sent again as the writer does when it completes headers.
  std::vector<Piece> sent(pieces.rbegin(), pieces.rend());
  sent.push_back(pieces.front());
  SendPieces(*client, request.archive_path, sent);
  Finish(*client, request.archive_path, kBackupResultSuccess);

  EXPECT_TRUE(fs::FileExists(request.archive_path));
  // A second opinion from the unzip program: -t tests the entries, and exit code 0 means no error.
  // The test needs unzip to be installed.
  EXPECT_EQ(std::system(("unzip -tqq '" + request.archive_path + "' >/dev/null 2>&1").c_str()), 0);
  auto rows = Rows("PC1");
  auto verifying =
      FindRow("PC1", "Archiwizacja zakończona. Trwa weryfikacja nadesłanego pliku ...");
  ASSERT_TRUE(verifying);
  EXPECT_EQ(verifying->kind, 1400);
  auto statistics = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.kind == 1450; });
  ASSERT_NE(statistics, rows.end());
  EXPECT_EQ(statistics->text.rfind("ExitCode:0,5,5,0,", 0), 0u) << statistics->text;
  EXPECT_EQ(statistics->task, "DOKUMENTY");
  auto result = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.kind == 1500; });
  ASSERT_NE(result, rows.end());
  EXPECT_EQ(result->level, 2000);
  EXPECT_EQ(result->text.rfind("Zadanie DOKUMENTY wykonane. Zakończono: ", 0), 0u);
  EXPECT_NE(result->text.find("Wyjątki: 0, Pliki: 5 (nowe: 5), Rozmiar: "), std::string::npos)
      << result->text;
  EXPECT_EQ(peers_.StateOf("PC1"), psIdle);
  ASSERT_TRUE(db_.SelectStation("PC1"));
  TTask after = db_.FindTask("DOKUMENTY");
  // Was 0 in the task as stored, and this one finished job adds 1.
  EXPECT_EQ(after.DiffCount, 1);
  EXPECT_GT(after.NextTerm, Now());
  EXPECT_GT(after.LastTerm, Now() - 0.01);
  // The record that Begin opened for the archive is gone with the job, so later data for this path
  // has nowhere to go.
  EXPECT_EQ(jobs_.Pieces().Count(), 0u);

  // The next job of the task gets the file list of the archive just kept.
  jobs_.Start("PC1", "");
  BackupRequest next = ReceiveRequest(*client);
  // Also shows that no periodic full copy was due after one job with PeriodicallyFull at 3, since
  // a full backup sends no list.
  EXPECT_FALSE(next.file_list.empty());
  Finish(*client, next.archive_path, kBackupResultAborted);
}

TEST_F(BackupJobTest, ALostPieceFailsVerificationAndTheArchiveGoes) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  BackupRequest request = ReceiveRequest(*client);
  std::vector<Piece> pieces = PiecesOfArchive(request.archive_path, 5);
  ASSERT_GT(pieces.size(), 2u);
  // The first and last pieces still arrive, so the hole lies inside the file, and the message
  // names the position where data is missing.
  pieces.erase(pieces.begin() + 1);  // lost with a broken connection
  SendPieces(*client, request.archive_path, pieces);
  Finish(*client, request.archive_path, kBackupResultSuccess);
  EXPECT_FALSE(fs::FileExists(request.archive_path));
  auto rows = Rows("PC1");
  auto damaged = std::find_if(rows.begin(), rows.end(), [](auto& r) {
    return r.text.rfind("Archiwum zawiera błędy! Kod błędu: Brak danych archiwum od pozycji ", 0) ==
           0;
  });
  ASSERT_NE(damaged, rows.end());
  EXPECT_EQ(damaged->level, 5000);
  EXPECT_EQ(damaged->kind, 1500);
  auto deleted =
      FindRow("PC1", "Plik \"" + request.archive_path + "\" był uszkodzony i został usunięty.");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->level, 3000);
  // A damaged archive must leave no statistics, or the next backup would be compared with it.
  EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), [](auto& r) { return r.kind == 1450; }));
  EXPECT_EQ(peers_.StateOf("PC1"), psIdle);
}

TEST_F(BackupJobTest, PiecesAtImpossibleOffsetsAreRefusedAndSpoilTheArchive) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  BackupRequest request = ReceiveRequest(*client);
  // The genuine archive arrives complete. It is the three refused pieces, sent for the same path,
  // that make it count as damaged at the end.
  std::vector<Piece> pieces = PiecesOfArchive(request.archive_path, 3);
  SendPieces(*client, request.archive_path, pieces);
  std::vector<uint8_t> junk(16, 0xAA);
  // The three bad pieces are a start below zero, a start at the very maximum, and one that crosses
  // the size limit by 8 bytes; each gets a row of its own.
  client->Send(BuildArchivePiece({-16, request.archive_path, junk}));
  client->Send(BuildArchivePiece({kMaxArchiveOffset, request.archive_path, junk}));
  // Beyond the size that the server's settings allow one job's archive.
  client->Send(BuildArchivePiece({kArchiveSizeLimit - 8, request.archive_path, junk}));
  Finish(*client, request.archive_path, kBackupResultSuccess);
  auto rows = Rows("PC1");
  size_t refused = std::count_if(rows.begin(), rows.end(), [](auto& r) {
    return r.level == 5000 && r.text.rfind("Odrzucono dane archiwum \"", 0) == 0;
  });
  EXPECT_EQ(refused, 3u);
  EXPECT_TRUE(FindRow("PC1",
                      "Archiwum zawiera błędy! Kod błędu: Część danych archiwum nie została "
                      "zapisana."));
  EXPECT_FALSE(fs::FileExists(request.archive_path));
}

std::string RefusedEndText(const std::string& path) {
  return "Odrzucono zakończenie archiwizacji pliku \"" + path +
         "\", o który serwer nie prosił w zadaniu tej stacji roboczej. Plik pozostawiono bez "
         "zmian.";
}

// A missing file reads as an empty string, so comparing contents proves something only when the
// original is known not to be empty.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(BackupJobTest, AnEndForAnArchiveTheServerDidNotAskForLeavesTheArchive) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  const std::string verified = ReceiveRequest(*client).archive_path;
  SendPieces(*client, verified, PiecesOfArchive(verified, 3));
  Finish(*client, verified, kBackupResultSuccess);
  const std::string bytes = FileText(verified);
  ASSERT_FALSE(bytes.empty());

  // The verified archive must survive each case, with no job and with another one running, even
  // when the end says aborted or failed, results that delete the archive of a job that really ran.
  struct Case {
    bool job_running;
    int32_t result;
  } cases[] = {{false, kBackupResultAborted},
               {false, kBackupResultSuccess},
               {false, kBackupResultFailed},
               {true, kBackupResultAborted},
               {true, kBackupResultSuccess}};
  size_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.job_running << " " << c.result);
    std::string running;
    if (c.job_running) {
      jobs_.Start("PC1", "");
      running = ReceiveRequest(*client).archive_path;
      SendPieces(*client, running, PiecesOfArchive(running, 2));
    }
    const size_t ends = CountEvents("AfterBackup");
    client->Send(BuildBackupFinished({verified, c.result}));
    // Counts up over the cases, because the rows of earlier rounds stay in the log.
    ++refused;
    // Finish would not do here: it waits for an AfterBackup event, and a refused end runs none.
    for (int i = 0; i < 1000 && CountRows("PC1", RefusedEndText(verified)) < refused; ++i)
      std::this_thread::sleep_for(10ms);
    auto row = FindRow("PC1", RefusedEndText(verified));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->level, 3000);
    EXPECT_EQ(CountRows("PC1", RefusedEndText(verified)), refused);
    EXPECT_EQ(FileText(verified), bytes);
    EXPECT_EQ(CountEvents("AfterBackup"), ends);
    // The running job is not ended by an end that names another archive.
    EXPECT_EQ(peers_.StateOf("PC1"), c.job_running ? psBackup : psIdle);
    if (c.job_running) {
      // The running archive took its pieces before the refused end and must still verify.
      Finish(*client, running, kBackupResultSuccess);
      EXPECT_TRUE(fs::FileExists(running));
    }
  }
  EXPECT_EQ(CountRows("PC1", "Archiwizacja anulowana."), 0u);
}

TEST_F(BackupJobTest, OnlyTheEndOfAJobThatRanMovesItsTerms) {
  TTask task = Task("DOKUMENTY", true);
  task.ScheduleType = stDaily;
  task.PeriodicallyFull = 3;
  task.NextTerm = Now() - 0.5;
  AddStation("PC1", {task});
  auto client = Register("PC1");
  // The path has the form of a real archive of this station and task; what it lacks is a request
  // from the server.
  const std::string forged = Store() + "/PC1.VTF/(DOKUMENTY)20240517vtx134520123.zip";
  auto refuse = [&](size_t count) {
    client->Send(BuildBackupFinished({forged, kBackupResultSuccess}));
    for (int i = 0; i < 1000 && CountRows("PC1", RefusedEndText(forged)) < count; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(CountRows("PC1", RefusedEndText(forged)), count);
    ASSERT_TRUE(db_.SelectStation("PC1"));
    TTask now = db_.FindTask("DOKUMENTY");
    // Compared for equality, not within a margin: a refused end must leave the stored terms
    // untouched.
    EXPECT_EQ(now.NextTerm, task.NextTerm);
    EXPECT_EQ(now.LastTerm, task.LastTerm);
    EXPECT_EQ(now.DiffCount, 0);
  };
  refuse(1);  // no job at all

  Hold();
  jobs_.Start("PC1", "");
  ASSERT_TRUE(WaitHolding(1));
  refuse(2);  // a job still being prepared: its request is not out yet
  Release();
  const std::string archive = ReceiveRequest(*client).archive_path;
  Finish(*client, archive, kBackupResultAborted);
  ASSERT_TRUE(db_.SelectStation("PC1"));
  TTask after = db_.FindTask("DOKUMENTY");
  // Even an aborted job counts as run: the term moves past now and DiffCount rises from 0 to 1.
  EXPECT_GT(after.NextTerm, Now());
  EXPECT_EQ(after.DiffCount, 1);
}

std::string StrayDataText(const std::string& path) {
  return "Odrzucono dane archiwum \"" + path +
         "\", o które serwer nie prosił w trwającym zadaniu tej stacji roboczej. Dalsze takie "
         "dane tego połączenia będą odrzucane bez wpisu do dziennika.";
}

// Matches the beginning of the text, so it counts the notes whatever path they name; StrayDataText
// gives the note about one path.
size_t CountStrayRows(const std::vector<LoggedRow>& rows) {
  return std::count_if(rows.begin(), rows.end(), [](auto& r) {
    return r.level == 5000 && r.text.rfind("Odrzucono dane archiwum \"", 0) == 0;
  });
}

TEST_F(BackupJobTest, OnlyTheRunningJobsArchiveTakesData) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  AddStation("PC2", {Task("DOKUMENTY", true)});
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  const std::string verified = ReceiveRequest(*client).archive_path;
  SendPieces(*client, verified, PiecesOfArchive(verified, 3));
  Finish(*client, verified, kBackupResultSuccess);
  const std::string verified_bytes = FileText(verified);

  // As after a restart of the server: no job, and a worker goes on with an archive.
  const std::string unasked = Store() + "/PC1.VTF/(DOKUMENTY)20240517vtx134520123.zip";
  const std::string others = Store() + "/PC2.VTF/(DOKUMENTY)20240517vtx134520123.zip";
  const std::string outside = folder_ / "evil.zip";
  std::vector<uint8_t> bytes(16, 0xAA);
  // Sends five pieces and one end. The paths are an archive already verified, one never requested,
  // one in another station's folder and one outside the store, none of which a running job asked
  // for.
  auto send_strays = [&](TestClient& c) {
    for (const std::string& path : {verified, unasked, others, outside})
      c.Send(BuildArchivePiece({0, path, bytes}));
    // Starts 16 before the maximum and is 16 long, so the offset itself is within range; it is
    // refused for its path.
    c.Send(BuildArchivePiece({kMaxArchiveOffset - 16, unasked, bytes}));
    // Packets are handled in turn: once this end is refused, so are the pieces.
    c.Send(BuildBackupFinished({outside, kBackupResultAborted}));
  };
  auto wait_refused_ends = [&](size_t count) {
    for (int i = 0; i < 1000 && CountRows("PC1", RefusedEndText(outside)) < count; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(CountRows("PC1", RefusedEndText(outside)), count);
  };
  send_strays(*client);
  wait_refused_ends(1);
  // The worker is told to stop the job nobody here asked for.
  EXPECT_EQ(client->Receive(10s).packet.Kind(), qpiCANCEL);
  EXPECT_EQ(peers_.StateOf("PC1"), psIdle);
  // Data nobody asked for must not make the peer look busy: it stays idle and gets no task name.
  EXPECT_EQ(peers_.Find("PC1")->TaskName(), "");

  // While a job runs, only its own archive takes data.
  jobs_.Start("PC1", "");
  const std::string running = ReceiveRequest(*client).archive_path;
  std::vector<Piece> pieces = PiecesOfArchive(running, 5);
  ASSERT_GT(pieces.size(), 1u);
  // Only the first piece for now, so that the strays arrive in the middle of the job.
  SendPieces(*client, running, {pieces.front()});
  send_strays(*client);
  wait_refused_ends(2);
  // Ten stray pieces have come on this connection, five in each round, but only the first was
  // logged.
  EXPECT_EQ(CountStrayRows(Rows("PC1")), 1u);
  EXPECT_TRUE(FindRow("PC1", StrayDataText(verified)));

  // The worker reconnects and goes on with the job; the new connection gets its own note.
  client = Register("PC1");
  send_strays(*client);
  wait_refused_ends(3);
  // One note from the old connection and one from the new.
  EXPECT_EQ(CountStrayRows(Rows("PC1")), 2u);
  // Sends the archive from the start, including the piece that the old connection had already
  // delivered; a repeated piece does no harm.
  SendPieces(*client, running, pieces);
  Finish(*client, running, kBackupResultSuccess);
  EXPECT_EQ(FileText(verified), verified_bytes);
  for (const std::string& path : {unasked, others, outside})
    EXPECT_FALSE(fs::FileExists(path)) << path;
  EXPECT_TRUE(fs::FileExists(running));
  // Strays for other paths must not count against the running archive, unlike refused pieces of
  // its own path.
  EXPECT_EQ(CountRows("PC1",
                      "Archiwum zawiera błędy! Kod błędu: Część danych archiwum nie "
                      "została zapisana."),
            0u);
}

// After a crash of the server, the worker still ran the job that the previous run asked for
// and refused the one this run asked for: that one is over without having run.
TEST_F(BackupJobTest, AJobRefusedForAnEarlierRunsJobIsReleasedWhenThatOneEnds) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  const std::string asked = ReceiveRequest(*client).archive_path;
  ASSERT_EQ(peers_.StateOf("PC1"), psBackup);
  const std::string earlier = Store() + "/PC1.VTF/(DOKUMENTY)20240517vtx134520123.zip";
  // No piece of `asked` has come in. In the test of refused ends the running job had sent data,
  // and there the peer stays in psBackup.
  client->Send(BuildBackupFinished({earlier, kBackupResultAborted}));
  const std::string released =
      "Stacja robocza kończyła zadanie, o które serwer nie prosił, i odrzuciła zadanie "
      "DOKUMENTY. Zadanie zostanie wykonane ponownie.";
  for (int i = 0; i < 1000 && !FindRow("PC1", released); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(FindRow("PC1", released));
  EXPECT_EQ(peers_.StateOf("PC1"), psIdle);
  // Its archive takes no data any more; the next job of the station runs.
  client->Send(BuildArchivePiece({0, asked, std::vector<uint8_t>(16, 0xAA)}));
  EXPECT_EQ(client->Receive(10s).packet.Kind(), qpiCANCEL);
  jobs_.Start("PC1", "");
  EXPECT_FALSE(ReceiveRequest(*client).archive_path.empty());
  // The refused job left no file behind, and its late piece created none.
  EXPECT_FALSE(fs::FileExists(asked));
}

TEST_F(BackupJobTest, CancelledAndFailedJobsLogTheirResultAndLoseTheirArchive) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  auto client = Register("PC1");
  // Both results delete the archive; they differ in level, 3000 for a cancel and 5000 for an
  // error, and the error's text carries the result code.
  struct Case {
    int32_t result;
    std::string text;
    int32_t level;
  } cases[] = {
      {kBackupResultAborted, "Archiwizacja anulowana.", 3000},
      {kBackupResultFailed, "Archiwizacja przerwana z powodu błędu. Kod błędu: -2147467259", 5000}};
  for (const Case& c : cases) {
    jobs_.Start("PC1", "");
    BackupRequest request = ReceiveRequest(*client);
    SendPieces(*client, request.archive_path, PiecesOfArchive(request.archive_path, 2));
    Finish(*client, request.archive_path, c.result);
    auto row = FindRow("PC1", c.text);
    ASSERT_TRUE(row) << c.text;
    EXPECT_EQ(row->level, c.level);
    EXPECT_EQ(row->kind, 1500);
    EXPECT_FALSE(fs::FileExists(request.archive_path));
    EXPECT_EQ(peers_.StateOf("PC1"), psIdle);
  }
}

TEST_F(BackupJobTest, FewerFilesThanLastTimeAreAWarningCountedInTheResult) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  // Plays the part of an earlier backup of 10 files. The job then sends 7, a change of (7 - 10) /
  // 10, which is the -30.00 % in the message.
  db_.Log("PC1", 2000, "ExitCode:0,10,10,0,1000,5000,1715953520,1715953580", "DOKUMENTY", 0,
          kLogKindStatistics);
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  BackupRequest request = ReceiveRequest(*client);
  SendPieces(*client, request.archive_path, PiecesOfArchive(request.archive_path, 7));
  Finish(*client, request.archive_path, kBackupResultSuccess);
  auto drop = FindRow(
      "PC1",
      "Aktualna kopia zawiera znacznie mniej plików niż kopia poprzednia (spadek: -30.00 %)");
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop->level, 3000);
  EXPECT_EQ(drop->kind, 1400);
  auto rows = Rows("PC1");
  auto result = std::find_if(rows.begin(), rows.end(), [](auto& r) { return r.kind == 1500; });
  ASSERT_NE(result, rows.end());
  // The warning lifts the result from 2000 to 3000 and is the 1 counted behind "Wyjątki"; the
  // archive is kept.
  EXPECT_EQ(result->level, 3000);
  EXPECT_NE(result->text.find("Wyjątki: 1, Pliki: 7 (nowe: 7)"), std::string::npos);
  EXPECT_TRUE(fs::FileExists(request.archive_path));
}

TEST_F(BackupJobTest, AVerifiedArchiveStaysWhenItsLogLineCannotBeWritten) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  // The trigger aborts the insert of the statistics row alone, kind 1450. It is stored in the
  // catalog file, so it acts on the server's connections too.
  db_.Database().Connection().Exec(
      "CREATE TRIGGER no_statistics BEFORE INSERT ON LOG WHEN NEW.LOGTYPE = 1450 "
      "BEGIN SELECT RAISE(ABORT, 'dysk pełny'); END");
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  BackupRequest request = ReceiveRequest(*client);
  SendPieces(*client, request.archive_path, PiecesOfArchive(request.archive_path, 3));
  Finish(*client, request.archive_path, kBackupResultSuccess);
  EXPECT_TRUE(fs::FileExists(request.archive_path));
  auto rows = Rows("PC1");
  // A log that fails must be told apart from an archive that fails: the first is reported as such,
  // and the archive stays.
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](auto& r) {
    return r.text.rfind("Nie można zapisać wyników archiwizacji. Powód: ", 0) == 0;
  }));
  EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), [](auto& r) {
    return r.text.rfind("Archiwum zawiera błędy!", 0) == 0;
  }));
  EXPECT_EQ(peers_.StateOf("PC1"), psIdle);
}

// Kind 1500 is used for failures as well, so the beginning of the text is needed to recognise a
// success.
bool IsResult(const LoggedRow& row) {
  return row.kind == 1500 && row.text.rfind("Zadanie DOKUMENTY wykonane. ", 0) == 0;
}

TEST_F(BackupJobTest, TheArchiveIsOnTheDiskBeforeItsResultIsLogged) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  std::vector<std::string> flushed;
  std::vector<LoggedRow> rows_at_flush;
  jobs_.Packets().SetArchiveFlusher([&](const std::string& path) {
    TVTXDBAbstractionLayer own(env_);  // the connection's thread may not use the test's
    std::vector<LoggedRow> rows = RowsIn(own, "PC1");
    // Locked after the catalog was read, so that lock_ is not held during the query.
    std::lock_guard guard(lock_);
    flushed.push_back(path);
    rows_at_flush = std::move(rows);
    // 0 tells the server that the archive reached the disk.
    return 0;
  });
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  BackupRequest request = ReceiveRequest(*client);
  SendPieces(*client, request.archive_path, PiecesOfArchive(request.archive_path, 3));
  Finish(*client, request.archive_path, kBackupResultSuccess);
  auto rows = Rows("PC1");
  ASSERT_TRUE(std::any_of(rows.begin(), rows.end(), IsResult));
  // The flusher writes these vectors on another thread, so reading them needs the same lock.
  std::lock_guard guard(lock_);
  EXPECT_EQ(flushed, std::vector<std::string>{request.archive_path});
  // The rows were read at the moment of the flush, so a result logged too early would be among
  // them.
  EXPECT_FALSE(std::any_of(rows_at_flush.begin(), rows_at_flush.end(), IsResult));
}

TEST_F(BackupJobTest, AnArchiveThatCannotReachTheDiskIsNotReportedDone) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  // The flusher answers with an error number; EIO plays a failing disk.
  jobs_.Packets().SetArchiveFlusher([](const std::string&) { return EIO; });
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  BackupRequest request = ReceiveRequest(*client);
  SendPieces(*client, request.archive_path, PiecesOfArchive(request.archive_path, 3));
  Finish(*client, request.archive_path, kBackupResultSuccess);
  auto rows = Rows("PC1");
  EXPECT_FALSE(std::any_of(rows.begin(), rows.end(), IsResult));
  const std::string failure =
      "Nie można zapisać na dysku archiwum \"" + request.archive_path + "\". ";
  auto reported = std::find_if(rows.begin(), rows.end(), [&](auto& r) {
    return r.kind == 1500 && r.text.rfind(failure, 0) == 0;
  });
  ASSERT_NE(reported, rows.end());
  EXPECT_EQ(reported->level, 5000);
  // The data itself arrived complete, so the archive is kept although its job counts as failed.
  EXPECT_TRUE(fs::FileExists(request.archive_path));
  EXPECT_EQ(peers_.StateOf("PC1"), psIdle);
}

TEST_F(BackupJobTest, AWorkerThatLeavesDuringVerificationKeepsItsGoodArchive) {
  AddStation("PC1", {Task("DOKUMENTY", true)});
  auto client = Register("PC1");
  jobs_.Start("PC1", "");
  BackupRequest request = ReceiveRequest(*client);
  SendPieces(*client, request.archive_path, PiecesOfArchive(request.archive_path, 3));
  client->Send(BuildBackupFinished({request.archive_path, kBackupResultSuccess}));
  // The connection closes while the server may still be verifying, so the end has to run without a
  // worker to talk to.
  client.reset();
  // Finish needs a client, so the event is awaited directly; the task's name has to survive the
  // loss of the connection.
  ASSERT_TRUE(WaitEvent("AfterBackup:DOKUMENTY"));
  EXPECT_TRUE(fs::FileExists(request.archive_path));
  auto rows = Rows("PC1");
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](auto& r) { return r.kind == 1450; }));
}

TEST_F(BackupJobTest, ShutdownStartsEachDueTaskInTurnThenCancels) {
  TTask never = Task("A_NIGDY", true);
  TTask always = Task("B_ZAWSZE");
  always.BackOnShutdown = bsAlways;
  TTask due = Task("C_ZALEGLE");
  due.BackOnShutdown = bsIfNotRunToday;
  due.ScheduleType = stDaily;
  // Yesterday, six hours earlier in the day than now: one more daily term has passed since,
  // whatever the time of day the test runs at.
  due.NextTerm = Now() - 1.25;
  TTask tomorrow = Task("D_JUTRO");
  tomorrow.BackOnShutdown = bsIfNotRunToday;
  tomorrow.ScheduleType = stDaily;
  tomorrow.NextTerm = std::floor(Now()) + 1 + 0.5;
  AddStation("PC1", {never, always, due, tomorrow});
  ChangeStation([](TSettings& settings) { settings.Worker.BACKUPONSHUTDOWN = 1; });
  auto client = Register("PC1");

  client->Send(BuildShuttingDown());
  BackupRequest first = ReceiveRequest(*client);
  EXPECT_NE(first.archive_path.find("(B_ZAWSZE)"), std::string::npos);
  EXPECT_TRUE(FindRow("PC1", "Zamykanie systemu..."));
  EXPECT_TRUE(peers_.Find("PC1")->ShutdownFlag());
  Finish(*client, first.archive_path, kBackupResultAborted);

  client->Send(BuildShuttingDown());
  BackupRequest second = ReceiveRequest(*client);
  EXPECT_NE(second.archive_path.find("(C_ZALEGLE)"), std::string::npos);
  auto planned = FindRow("PC1", "Planowanie zadania (SC:1)...");
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->kind, 1100);
  EXPECT_EQ(planned->task, "C_ZALEGLE");
  Finish(*client, second.archive_path, kBackupResultAborted);

  client->Send(BuildShuttingDown());
  auto answer = client->Receive();
  ASSERT_EQ(answer.status, PacketReadStatus::kOk);
  EXPECT_EQ(answer.packet.Kind(), qpiCANCEL);
  EXPECT_EQ(CountRows("PC1", "Zamykanie systemu..."), 1u);
}

TEST_F(BackupJobTest, NoShutdownBackupsAnswersWithCancel) {
  TTask always = Task("B_ZAWSZE", true);
  always.BackOnShutdown = bsAlways;
  AddStation("PC1", {always});
  // The station's switch comes before the task's bsAlways.
  ChangeStation([](TSettings& settings) { settings.Worker.BACKUPONSHUTDOWN = 0; });
  auto client = Register("PC1");
  client->Send(BuildShuttingDown());
  auto answer = client->Receive();
  ASSERT_EQ(answer.status, PacketReadStatus::kOk);
  EXPECT_EQ(answer.packet.Kind(), qpiCANCEL);
}

// The scheduler's targets, recording whether each start left the worker taken.
class RecordingTargets : public IScheduleTargets {
 public:
  explicit RecordingTargets(IScheduleTargets& targets) : targets_(targets) {}
  std::optional<uint8_t> WorkerState(const std::string& station) override {
    return targets_.WorkerState(station);
  }
  void StartBackup(const std::string& station, const std::string& task) override {
    targets_.StartBackup(station, task);
    const uint8_t state = WorkerState(station).value_or(psNotConnected);
    // psBackup counts as taken too, because the job's thread may have sent its request before the
    // state is read here.
    taken_after_start.push_back(state == psPreparing || state == psBackup);
  }
  std::vector<bool> taken_after_start;

 private:
  IScheduleTargets& targets_;
};

// The scheduler looks at the worker's state between two due tasks of one station; the first
// job must already hold the worker then, or the second would start and be refused.
TEST_F(BackupJobTest, TwoDueTasksOfOneStationStartOneAfterTheOther) {
  TTask first = Task("PIERWSZE", true);
  TTask second = Task("DRUGIE");
  for (TTask* task : {&first, &second}) {
    task->ScheduleType = stDaily;
    task->NextTerm = Now() - 0.5;
  }
  AddStation("PC1", {first, second});
  testing::ShowStation(db_.Database(), true);
  auto client = Register("PC1");
  BackupScheduleTargets jobs_targets(peers_, jobs_);
  RecordingTargets targets(jobs_targets);
  SchedulerCore scheduler(
      targets, [this] { return std::make_unique<TVTXDBAbstractionLayer>(env_); },
      [] { return Now(); });
  scheduler.SetEnabled(true);
  auto run_pass = [&scheduler] {
    // One pass ends when Tick answers kSchedulerPassPause; the limit of 100 ticks stops a
    // scheduler that never pauses from looping for ever.
    for (int tick = 0; tick < 100; ++tick)
      if (scheduler.Tick() == kSchedulerPassPause) return;
  };

  run_pass();
  BackupRequest request = ReceiveRequest(*client);
  EXPECT_NE(request.archive_path.find("/(PIERWSZE)"), std::string::npos) << request.archive_path;
  Finish(*client, request.archive_path, kBackupResultAborted);
  // The second task was left due in the first pass because the worker was taken; now that the
  // first job has ended, it gets its turn.
  run_pass();
  request = ReceiveRequest(*client);
  EXPECT_NE(request.archive_path.find("/(DRUGIE)"), std::string::npos) << request.archive_path;
  Finish(*client, request.archive_path, kBackupResultAborted);

  // Each start held the worker before the scheduler looked at the next task.
  EXPECT_EQ(targets.taken_after_start, (std::vector<bool>{true, true}));
  EXPECT_EQ(CountRows("PC1", kFailed + "Poprzednie zadanie w toku. Bieżące zadanie zostało "
                                       "odrzucone."),
            0u);
  EXPECT_NE(client->Receive(100ms).status, PacketReadStatus::kOk);  // no third request
}

TEST_F(BackupJobTest, StoreRootsOfTheStationsTasks) {
  TTask own = Task("WLASNY");
  own.DestationFolder = "/mnt/inny";
  AddStation("PC1", {Task("DOKUMENTY", true), own});
  std::vector<std::string> roots = StationStoreRoots(db_, db_);
  // Each root appears once, and the store root comes from the task without a folder of its own.
  // The order is part of the expectation.
  EXPECT_EQ(roots, (std::vector<std::string>{"/mnt/inny", Store()}));
}

}  // namespace
}  // namespace vtx
