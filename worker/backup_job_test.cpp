// The backup job against a stand-in server over TCP on 127.0.0.1: the server side writes each
// qpiFile piece at its offset, and the result is checked with unzip, Python's zipfile and the
// system's own reader.
#include "worker/backup_job.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/archive/archive_errors.h"
#include "common/archive/archive_statistics.h"
#include "common/archive/zip_reader.h"
#include "common/commands.h"
#include "common/memory_stream.h"
#include "common/packets/packet_kinds.h"
#include "common/settings_cipher.h"
#include "platform/file_io.h"
#include "platform/folder_test_support.h"
#include "platform/ini_file.h"
#include "platform/mounter_test_support.h"
#include "worker/fake_server_test_support.h"
#include "worker/session.h"

namespace vtx::worker {
namespace {

using testing::FileText;

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kStation[] = "STACJA";
constexpr char kTask[] = "Dzienne";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The fixed seed makes each run use the same bytes, and random data hardly compresses, so the
// archive stays about as large as its source.
std::string RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (auto& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

// Every regular file under the folder: path relative to it -> content.
std::map<std::string, std::string> TreeFiles(const std::string& root,
                                             const std::string& prefix = "") {
  // Keys start with a slash. Folders are only descended into and special files are left out, so an
  // empty folder does not show in the result and needs a check of its own.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::ListFolder(root + prefix)) {
    std::string relative = prefix + "/" + entry.name;
    if (entry.status.is_folder) {
      files.merge(TreeFiles(root, relative));
    } else if (entry.status.is_regular) {
      files[relative] = FileText(root + relative);
    }
  }
  return files;
}

// Returns the raw status of std::system, which is 0 when the command succeeded; the tests compare
// it only with 0.
int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

using FakeMounter = ::vtx::testing::RecordingMounter;

// Keeps the session away from the real clock of the machine that runs the tests.
class LeaveClock : public SystemClock {
 public:
  std::string ReasonToLeaveAlone() override { return "test"; }
  void Set(int64_t) override {}
};

// What the server received for one backup.
struct Outcome {
  std::vector<uint8_t> archive;
  std::vector<WorkerMessage> messages;
  std::optional<BackupFinished> finished;
  int pieces = 0;
  size_t largest_piece = 0;

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m.text);
    return texts;
  }
  // Gives the level of the first message with exactly this text, or -1 when there was none, so
  // comparing with a level also proves that the message came.
  int32_t LevelOf(const std::string& text) const {
    for (const auto& m : messages)
      if (m.text == text) return m.level;
    return -1;
  }
};

class BackupJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_ = folder_ / "src";
    store_ = folder_ / "store";
    ASSERT_TRUE(fs::CreateFolder(source_));
    ASSERT_TRUE(fs::ForceFolders(store_ + "/" + kStation + ".VTF"));
    IniFile ini(folder_ / "VTXWorker.ini");
    ini.WriteString("CONNECTION", "HOST", "127.0.0.1");
    ini.WriteInteger("CONNECTION", "PORT", server_.Port());
    ini.WriteInteger("CONNECTION", "RECONNECTINTERVAL", 100);
    ini.WriteInteger("CONNECTION", "SETCLOCK", 0);
    ini.WriteString("CONNECTION", "VIRTUALNAME", kStation);
  }

  void TearDown() override {
    // The session exists only if Start got that far. Its threads are stopped and joined before the
    // fixture's members go away.
    if (session_) {
      session_->Stop();
      session_->Join();
    }
  }

  void Start(const std::vector<std::string>& commands = {}, int level = 4,
             TickSource ticks = MonotonicTicks) {
    IniFile ini(folder_ / "VTXWorker.ini");
    ini.WriteInteger("COMPRESSION", "LEVEL", level);
    if (!commands.empty())
      ini.WriteString("COMMANDS", "COMMANDBIN", EncryptCommandList(CommandListText(commands)));
    SessionOptions options{folder_ / "VTXWorker.ini", "KOMPUTER", "1.2.3.4", true, {}};
    session_ = std::make_unique<TClientTask>(
        std::move(options), SessionServices{mounter_, clock_, {}}, std::move(ticks));
    session_->Start();
    auto connection = server_.Accept();
    ASSERT_TRUE(connection);
    connection_.emplace(std::move(*connection));
    auto registration = connection_->Receive();
    ASSERT_TRUE(registration);
    ASSERT_EQ(registration->Kind(), qpiSETCONNECTION);
    // The start-up commands have run once the slot is idle and the session has settled.
    ASSERT_TRUE(WaitIdle());
  }

  // Polls every 20 ms and returns false at the deadline, so a job that hangs fails the test and
  // does not block it.
  bool WaitIdle(int wait_ms = 60000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (session_->JobSlot() != kJobSlotIdle) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // For the stamp "20240101" the file name is "(Dzienne)20240101vtx120000000.zip". The task name
  // the worker reports is taken from the part in parentheses.
  std::string ArchivePath(const std::string& stamp) const {
    return store_ + "/" + kStation + ".VTF/(" + kTask + ")" + stamp + "vtx120000000.zip";
  }

  BackupRequest Request(const std::string& archive_path) const {
    BackupRequest r;
    r.include_list = source_ + "/*.*";
    r.exclude_list = "*.tmp";
    r.archive_path = archive_path;
    return r;
  }

  // Reads what the worker sends until the job reports its end; each qpiFile piece is written
  // where it belongs. `after_piece` runs after each piece.
  Outcome Collect(const std::function<void(int)>& after_piece = {}) {
    Outcome outcome;
    while (auto packet = connection_->Receive()) {
      if (packet->Kind() == qpiFile) {
        ArchivePiece piece = ReadArchivePiece(*packet);
        EXPECT_GE(piece.offset, 0);
        size_t end = static_cast<size_t>(piece.offset) + piece.data.size();
        // The buffer only grows. A later piece may lie before the end and overwrite earlier bytes,
        // as when a header is completed afterwards.
        if (outcome.archive.size() < end) outcome.archive.resize(end);
        std::copy(piece.data.begin(), piece.data.end(), outcome.archive.begin() + piece.offset);
        ++outcome.pieces;
        outcome.largest_piece = std::max(outcome.largest_piece, piece.data.size());
        if (after_piece) after_piece(outcome.pieces);
      } else if (packet->Kind() == qpiMessage) {
        outcome.messages.push_back(ReadWorkerMessage(*packet));
      } else if (packet->Kind() == qpiBackupFinished) {
        outcome.finished = ReadBackupFinished(*packet);
        // Returns at the first end report, so messages that follow it stay unread on the
        // connection.
        return outcome;
      }
    }
    ADD_FAILURE() << "no qpiBackupFinished";
    return outcome;
  }

  // Saves the archive under the path named in the request, where unzip, the zip reader and
  // RebuildFileList can find it.
  Outcome Backup(const BackupRequest& request) {
    connection_->Send(BuildBackupRequest(request));
    Outcome outcome = Collect();
    if (outcome.finished) {
      EXPECT_EQ(outcome.finished->archive_path, request.archive_path);
      std::ofstream(request.archive_path, std::ios::binary)
          .write(reinterpret_cast<const char*>(outcome.archive.data()),
                 static_cast<std::streamsize>(outcome.archive.size()));
    }
    return outcome;
  }

  // The archive extracted with unzip has exactly the files of the source.
  void ExpectExtractsToSource(const std::string& archive,
                              const std::map<std::string, std::string>& expected) {
    std::string out = folder_ / "extracted";
    testing::RemoveTree(out);
    ASSERT_EQ(Shell("unzip -qq -o '" + archive + "' -d '" + out + "'"), 0);
    EXPECT_EQ(TreeFiles(out + source_), expected);
  }

  testing::TempFolder folder_;
  std::string source_;
  std::string store_;
  testing::FakeServer server_;
  FakeMounter mounter_;
  LeaveClock clock_;
  std::unique_ptr<TClientTask> session_;
  std::optional<testing::FakeConnection> connection_;
};

TEST_F(BackupJobTest, FullBackupStreamsAnArchiveThatOtherToolsAccept) {
  std::string log = folder_ / "commands.txt";
  Start({"BEFOREBACKUP TRUE CMD \"/C echo przed %TASKNAME% >> " + log + "\"",
         "AFTERBACKUP TRUE CMD \"/C echo po %TASKNAME% >> " + log + "\""});
  ASSERT_TRUE(fs::CreateFolder(source_ + "/Dokumenty"));
  ASSERT_TRUE(fs::CreateFolder(source_ + "/pusty"));
  WriteFile(source_ + "/a.txt", "pierwszy plik\n");
  WriteFile(source_ + "/Dokumenty/zażółć gęślą jaźń.txt", "polskie litery\n");
  WriteFile(source_ + "/Dokumenty/pusty.bin", "");
  // One half compresses very well and the other hardly at all, so both kinds of data pass through
  // the same entry.
  WriteFile(source_ + "/Dokumenty/duży.log", std::string(3 << 20, 'x') + RandomBytes(600000, 1));
  // The request excludes "*.tmp", so this name also shows that masks ignore the case of letters.
  WriteFile(source_ + "/śmieci.TMP", "pominięty");
  // A named pipe must be passed over by the walk; opening it for reading could block, as nobody
  // writes to it.
  ASSERT_EQ(mkfifo((source_ + "/kolejka").c_str(), 0644), 0);

  const std::string archive = ArchivePath("20240101");
  Outcome outcome = Backup(Request(archive));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.finished->result, 0);
  EXPECT_GT(outcome.pieces, 1);
  std::vector<std::string> texts = outcome.Texts();
  EXPECT_EQ(outcome.LevelOf(kBackupAcceptedText), 2000);
  EXPECT_EQ(outcome.LevelOf(kCheckingPathsText), 2000);
  EXPECT_EQ(outcome.LevelOf(kCollectingText), 2000);
  EXPECT_THAT(texts, Contains("Archiwizacja w toku...wykonano 0.00 % zadania"));
  EXPECT_THAT(texts, Contains("Archiwizacja w toku...wykonano 100.00 % zadania"));
  // No warning may appear, which also means that the pipe and the excluded file were left out
  // without a message.
  for (const auto& m : outcome.messages) EXPECT_LT(m.level, 3000) << m.text;

  EXPECT_EQ(Shell("unzip -tqq '" + archive + "'"), 0);
  EXPECT_EQ(Shell("python3 -m zipfile -t '" + archive + "'"), 0);
  std::map<std::string, std::string> expected = TreeFiles(source_);
  expected.erase("/śmieci.TMP");
  expected.erase("/kolejka");
  ExpectExtractsToSource(archive, expected);
  // Checked separately, because the comparison of files does not see folders that hold none.
  EXPECT_TRUE(fs::FolderExists(folder_ / "extracted" + source_ + "/pusty"));

  auto reader = ZipReader::OpenFile(archive);
  EXPECT_THAT(reader->Comment(), HasSubstr("\"originalpath=" + archive + "\""));
  EXPECT_THAT(reader->Comment(), HasSubstr("\"computername=STACJA\""));
  EXPECT_THAT(reader->Comment(), HasSubstr("\"workerversion=1.2.3.4\""));
  for (const auto& entry : reader->Entries()) EXPECT_NE(entry.name.front(), '/') << entry.name;
  EXPECT_EQ(FileText(log), "przed Dzienne\npo Dzienne\n");
  // No waiting is needed: the slot is freed before the end report is sent, and the report has
  // already been read.
  EXPECT_EQ(session_->JobSlot(), kJobSlotIdle);
}

// The cache may be set far above what one packet carries; the server would refuse such a
// piece as damaged and every backup of the station would fail.
TEST_F(BackupJobTest, ACacheLargerThanAPacketGoesOutInPiecesTheServerAccepts) {
  // The cache takes 256 MiB and the file has 40 MiB, so the whole archive can sit in the cache and
  // be handed over in one block, which then has to be split.
  IniFile(folder_ / "VTXWorker.ini").WriteInteger("CONNECTION", "CACHESIZE", 256 << 20);
  Start({}, 0);
  WriteFile(source_ + "/losowe.bin", RandomBytes(40 << 20, 7));
  const std::string archive = ArchivePath("20240102");
  Outcome outcome = Backup(Request(archive));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.finished->result, 0);
  EXPECT_LE(outcome.largest_piece, static_cast<size_t>(kLargestArchivePiece));
  EXPECT_EQ(Shell("unzip -tqq '" + archive + "'"), 0);
  ExpectExtractsToSource(archive, TreeFiles(source_));
}

TEST_F(BackupJobTest, IncrementalStoresOnlyWhatChanged) {
  Start();
  WriteFile(source_ + "/stały.txt", "bez zmian\n");
  WriteFile(source_ + "/zmieniany.txt", "wersja 1\n");
  // Five whole chunks of 65536 bytes and one of 100 make 327780 bytes, above the threshold of
  // 100000, so the file is stored as six fragments.
  std::string big = RandomBytes(5 * 65536 + 100, 7);
  WriteFile(source_ + "/duży.bin", big);
  BackupRequest first = Request(ArchivePath("20240101"));
  first.frag_threshold = 100000;
  first.frag_size = 65536;
  Outcome full = Backup(first);
  ASSERT_TRUE(full.finished);
  ASSERT_EQ(full.finished->result, 0);

  WriteFile(source_ + "/zmieniany.txt", "wersja druga, dłuższa\n");
  WriteFile(source_ + "/nowy.txt", "nowy\n");
  // Byte 131082 lies in the third chunk, which covers 131072 to 196607. The exclusive or with a
  // nonzero value is certain to change it.
  big[2 * 65536 + 10] ^= 0x55;  // one changed chunk, the same size
  WriteFile(source_ + "/duży.bin", big);
  // The rewritten file is newer, so only its check values can show which chunks are the same.
  struct timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (source_ + "/duży.bin").c_str(), times, 0), 0);

  TMemoryStream list;
  // Builds the list from the archive that the first backup saved in the store, so the second
  // request knows what is already kept.
  RebuildFileList(store_, kStation, kTask, list);
  BackupRequest second = Request(ArchivePath("20240102"));
  second.frag_threshold = 100000;
  second.frag_size = 65536;
  second.file_list = list.Bytes();
  Outcome incremental = Backup(second);
  ASSERT_TRUE(incremental.finished);
  ASSERT_EQ(incremental.finished->result, 0);
  EXPECT_EQ(Shell("unzip -tqq '" + second.archive_path + "'"), 0);

  std::map<std::string, bool> blind;
  auto reader = ZipReader::OpenFile(second.archive_path);
  // Keys are cut to the part after "src/", so a fragment is found as "duży.bin/00000003".
  for (const auto& entry : reader->Entries())
    blind[entry.name.substr(entry.name.rfind("src/") + 4)] = entry.IsBlind();
  EXPECT_TRUE(blind.at("stały.txt"));
  EXPECT_FALSE(blind.at("zmieniany.txt"));
  EXPECT_FALSE(blind.at("nowy.txt"));
  for (int n = 1; n <= 6; ++n) {
    std::string name = "duży.bin/0000000" + std::to_string(n);
    // Only fragment 3 holds new data. The others are blind entries, although the file's time has
    // changed.
    EXPECT_EQ(blind.at(name), n != 3) << name;
  }
}

TEST_F(BackupJobTest, EncryptedWithEachCipherUnderThePasswordOfTheStation) {
  Start();
  WriteFile(source_ + "/tajne.txt", "poufne dane poufne dane poufne dane\n");
  // Each method gets an archive of its own, stamped 20240101 to 20240103.
  for (uint8_t method = 1; method <= 3; ++method) {
    BackupRequest r = Request(ArchivePath("2024010" + std::to_string(method)));
    r.encryption = method;
    // The reverse of the deciphering in PrepareRequest, under the same station name.
    r.password = EncryptSettingText("hasło archiwum", kStation, true);
    Outcome outcome = Backup(r);
    ASSERT_TRUE(outcome.finished);
    ASSERT_EQ(outcome.finished->result, 0);
    auto reader = ZipReader::OpenFile(r.archive_path);
    const ZipEntry* entry = nullptr;
    for (const auto& e : reader->Entries())
      if (e.name.ends_with("tajne.txt")) entry = &e;
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->IsEncrypted());
    std::string archive_text(outcome.archive.begin(), outcome.archive.end());
    EXPECT_EQ(archive_text.find("poufne"), std::string::npos);
    // Gives a callback that offers the passwords in turn and returns false when they run out. It
    // counts in its own state, so each extraction needs a fresh one.
    auto offer = [](std::vector<std::string> passwords) {
      return [passwords, next = size_t{0}](const ZipEntry&, std::string& password) mutable {
        if (next >= passwords.size()) return false;
        password = passwords[next++];
        return true;
      };
    };
    TMemoryStream content;
    // The wrong password comes first, so the reader has to notice it and ask again before it can
    // give the right content.
    reader->Extract(*entry, content, offer({"złe", "hasło archiwum"}));
    EXPECT_EQ(content.Text(), "poufne dane poufne dane poufne dane\n") << int(method);
    TMemoryStream wrong;
    EXPECT_THROW(reader->Extract(*entry, wrong, offer({"złe"})), EZipNoPassword);
  }
}

TEST_F(BackupJobTest, CancelEndsTheJobAsAborted) {
  Start({}, 0);
  // 48 MiB of data that does not compress leaves plenty unsent when the first piece arrives.
  WriteFile(source_ + "/duży.bin", RandomBytes(48 << 20, 3));
  connection_->Send(BuildBackupRequest(Request(ArchivePath("20240101"))));
  bool sent = false;
  Outcome outcome = Collect([&](int) {
    // Sends the cancel once, after the first piece. The server then reads nothing for 300 ms,
    // which holds the worker back while the cancel reaches it.
    if (sent) return;
    sent = true;
    connection_->Send(BuildCancel());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.finished->result, kBackupResultAborted);
  EXPECT_EQ(outcome.LevelOf("Trwa anulowanie zadania..."), 2000);
  // A cancel must not leave the error text of a failed writer behind, even if the writer was what
  // stopped.
  for (const auto& m : outcome.messages) EXPECT_THAT(m.text, Not(HasSubstr("Błąd archiwizacji")));
  EXPECT_TRUE(WaitIdle());
}

TEST_F(BackupJobTest, SecondRequestWhileOneRunsIsRefused) {
  // The opening command holds the first job in its slot for a second, long enough for the other
  // request to meet it.
  Start({"BEFOREBACKUP TRUE CMD \"/C sleep 1\""});
  WriteFile(source_ + "/a.txt", "a");
  BackupRequest first = Request(ArchivePath("20240101"));
  BackupRequest second = Request(ArchivePath("20240102"));
  connection_->Send(BuildBackupRequest(first));
  // Waiting for this message makes sure that the first job owns the slot before the second request
  // goes out.
  auto accepted = connection_->ReceiveKind(qpiMessage);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(ReadWorkerMessage(*accepted).text, kBackupAcceptedText);
  connection_->Send(BuildBackupRequest(second));
  Outcome outcome = Collect();
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.finished->archive_path, first.archive_path);
  EXPECT_EQ(outcome.finished->result, 0);
  EXPECT_EQ(outcome.LevelOf(kPreviousJobText), 3000);
  // No end is reported for the refused one.
  EXPECT_FALSE(connection_->ReceiveKind(qpiBackupFinished, 1500).has_value());
}

TEST_F(BackupJobTest, TheJobAndItsCommandsRunAtThePriorityOfTheSettings) {
  IniFile(folder_ / "VTXWorker.ini").WriteInteger("COMPRESSION", "PRIORITY", 0);
  std::string log = folder_ / "commands.txt";
  // Without arguments nice prints the niceness it inherited, so the log shows the priority of the
  // thread that started the command. Priority 0 is expected to give 19, the lowest.
  Start({"BEFOREBACKUP TRUE CMD \"/C nice >> " + log + "\""});
  WriteFile(source_ + "/a.txt", "pierwszy plik\n");
  Outcome outcome = Backup(Request(ArchivePath("20240101")));
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(FileText(log), "19\n");
}

TEST_F(BackupJobTest, RejectedRequestEndsWithAFailureAndTheClosingCommands) {
  std::string log = folder_ / "commands.txt";
  Start({"AFTERBACKUP TRUE CMD \"/C echo po %TASKNAME% >> " + log + "\""});
  BackupRequest r = Request(ArchivePath("20240101"));
  TKtPacket valid = BuildBackupRequest(r);
  std::vector<std::vector<uint8_t>> bytes;
  for (int32_t i = 0; i < valid.Count(); ++i) {
    auto item = valid.Item(i);
    bytes.emplace_back(item->begin(), item->end());
  }
  // Takes a valid packet apart and replaces item 6 with two bytes, so the request fails at that
  // check and at no earlier one.
  bytes[6] = {1, 1};
  std::vector<PacketItem> items(bytes.begin(), bytes.end());
  connection_->Send(BuildPacket(qpiBackUP, items));
  Outcome outcome = Collect();
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.finished->result, kBackupResultFailed);
  EXPECT_EQ(outcome.finished->archive_path, r.archive_path);
  EXPECT_EQ(outcome.LevelOf("Parametr 6 nie jest poprawny. Zadanie odrzucone."), 5000);
  EXPECT_THAT(outcome.Texts(), Not(Contains(kBackupAcceptedText)));
  EXPECT_EQ(outcome.pieces, 0);
  // The task name still reaches the closing command, because Finish takes it from the archive path
  // in the packet and not from the rejected request.
  EXPECT_EQ(FileText(log), "po Dzienne\n");
  EXPECT_TRUE(WaitIdle());
}

TEST_F(BackupJobTest, UnreadablePathsAreReportedAndTheRestIsStored) {
  Start();
  WriteFile(source_ + "/a.txt", "a");
  BackupRequest r = Request(ArchivePath("20240101"));
  // Two entries in one list, the second pointing at a folder that does not exist. The division
  // binds tighter than the plus, so the folder's path is built first.
  r.include_list = source_ + "/*," + folder_ / "brak/*.doc";
  Outcome outcome = Backup(r);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.finished->result, 0);
  std::string missing = "Nie można uzyskać dostępu do: \"" + folder_ / "brak/" + "\". ";
  bool reported = false;
  // Only the start of the text is compared, as the rest is the system's own wording of the error.
  for (const auto& m : outcome.messages)
    if (m.text.rfind(missing, 0) == 0 && m.level == 3000) reported = true;
  EXPECT_TRUE(reported) << ::testing::PrintToString(outcome.Texts());
  ExpectExtractsToSource(r.archive_path, TreeFiles(source_));
}

// A file removed between the walk and its opening is left out without a word; a file that
// cannot be opened for another reason is named in a warning.
TEST_F(BackupJobTest, VanishedFileIsSkippedSilently) {
  Start();
  WriteFile(source_ + "/a.txt", "a");
  ASSERT_TRUE(fs::CreateFolder(source_ + "/folder-as-file"));
  // The job is not run here; it only answers the events of a storer and a writer that the test
  // drives itself. Declared first, it outlives both.
  BackupJob job(*session_, {});
  TMemoryStream out;
  ZipWriterOptions options;
  options.threads = 1;
  ZipWriter writer(out, options);
  FileStorer storer(writer, {});
  job.ConnectEvents(storer, writer);
  auto source = [](const std::string& path) {
    ArchiveSource s;
    s.path = path;
    s.size = 1;
    return s;
  };
  // The sources are made by hand, so the missing file looks like one that the walk had found.
  storer.AddSources({source(source_ + "/gone.txt"), source(source_ + "/a.txt")});
  writer.Close();
  EXPECT_EQ(storer.SkippedFiles(), std::vector<std::string>{source_ + "/gone.txt"});
  EXPECT_EQ(writer.EntryCount(), 1u);
  // Reads messages until one has level 3000 or more, or until none comes for a second; lower
  // levels are passed over.
  auto warning = [&]() -> std::optional<WorkerMessage> {
    while (auto packet = connection_->ReceiveKind(qpiMessage, 1000)) {
      WorkerMessage m = ReadWorkerMessage(*packet);
      if (m.level >= 3000) return m;
    }
    return std::nullopt;
  };
  EXPECT_FALSE(warning().has_value());

  TMemoryStream out2;
  ZipWriter writer2(out2, options);
  FileStorer storer2(writer2, {});
  job.ConnectEvents(storer2, writer2);
  storer2.AddSources({source(source_ + "/folder-as-file")});
  writer2.Close();
  auto reported = warning();
  ASSERT_TRUE(reported.has_value());
  EXPECT_THAT(reported->text,
              ::testing::StartsWith("Archiwizacja w toku... Nie można otworzyć pliku"));
  // 21 is EISDIR on Linux, here twice, and the 0 is the number of retries: a file that cannot be
  // opened is skipped at once.
  EXPECT_THAT(reported->text, HasSubstr("E:21:21, 0."));
}

// A file that another program writes while it is read is read again (there are no locks to
// keep the writer out): the archive holds one whole state, never the start of one and the end
// of the next.
TEST_F(BackupJobTest, FileWrittenWhileReadIsReadAgain) {
  Start();
  const std::string path = source_ + "/rosnie.bin";
  const std::string before = RandomBytes(3 << 20, 7);
  const std::string after = RandomBytes(3 << 20, 8);
  WriteFile(path, before);
  BackupJob job(*session_, {});
  TMemoryStream out;
  ZipWriterOptions options;
  options.threads = 1;
  ZipWriter writer(out, options);
  FileStorer storer(writer, {});
  job.ConnectEvents(storer, writer);
  // Another program rewrites the file (same size) once its first block has been read.
  bool rewritten = false;
  // Wraps the handler that ConnectEvents installed, so the job still sees each call after the test
  // has had its turn.
  auto job_progress = writer.on_file_progress;
  writer.on_file_progress = [&](const std::string& name, double percent, ProgressPhase phase,
                                bool& cancel) {
    if (phase == ProgressPhase::ppProcess && !rewritten) {
      // The file is changed only once; the second read then finds it at rest and can succeed.
      rewritten = true;
      // Opened for both reading and writing, which does not truncate, so the size stays the same
      // and cannot give the change away.
      std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
      file.write(after.data(), static_cast<std::streamsize>(after.size()));
    }
    job_progress(name, percent, phase, cancel);
  };
  ArchiveSource source;
  source.path = path;
  source.size = static_cast<int64_t>(before.size());
  storer.AddSources({source});
  writer.Close();
  ASSERT_TRUE(rewritten);
  EXPECT_EQ(writer.EntryCount(), 1u);
  const std::string archive = folder_ / "zmieniony.zip";
  std::ofstream(archive, std::ios::binary)
      .write(reinterpret_cast<const char*>(out.Bytes().data()),
             static_cast<std::streamsize>(out.Bytes().size()));
  auto reader = ZipReader::OpenFile(archive);
  ASSERT_EQ(reader->Entries().size(), 1u);
  TMemoryStream stored;
  reader->Extract(reader->Entries()[0], stored);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(std::string(stored.Bytes().begin(), stored.Bytes().end()) == after);
  bool retried = false;
  // The right content alone does not show how it was reached; the message proves that the change
  // was noticed and the file read again.
  while (auto packet = connection_->ReceiveKind(qpiMessage, 1000)) {
    WorkerMessage m = ReadWorkerMessage(*packet);
    if (m.text.find("Ponowienie próby otwarcia pliku") == 0 &&
        m.text.find("zmienił się podczas odczytu.") != std::string::npos)
      retried = true;
  }
  EXPECT_TRUE(retried);
}

// "Archiwizacja w toku...wykonano 12.34 % zadania (/a/b.bin 5.00 %)" read back.
struct ProgressLine {
  double percent = 0;
  std::string file;
  double file_percent = 0;
};
std::optional<ProgressLine> ParseLine(const std::string& text) {
  static const std::regex kLine(
      R"(Archiwizacja w toku\.\.\.wykonano ([0-9.]+) % zadania(?: \((.*) ([0-9.]+) %\))?)");
  std::smatch match;
  if (!std::regex_match(text, match, kLine)) return std::nullopt;
  ProgressLine line{std::stod(match[1].str()), match[2].str(), 0};
  if (match[3].matched) line.file_percent = std::stod(match[3].str());
  return line;
}

// The progress lines as the server gets them: one a second at most while the bytes go out,
// rising with them, the file that takes longer than a line named with its own percent, and
// nothing between the first and the last line where no second passed.
TEST_F(BackupJobTest, ProgressLinesFollowTheBytesWrittenOncePerSecond) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int64_t>> files;  // name, size
    int64_t ms_per_block;                                // of the clock, while a block is read
    size_t min_lines, max_lines;                         // between the first and the last
    bool file_named;
  } cases[] = {
      {"one file larger than the writer's queue, read slowly",
       {{"duzy.bin", 24 << 20}},
       400,
       3,
       10,
       true},
      {"many small files in no time",
       {{"a.txt", 1000}, {"b.txt", 0}, {"c.txt", 5000}},
       0,
       0,
       0,
       false},
  };
  for (const Case& c : cases) {
    std::atomic<int64_t> now{1000000};
    Start({}, 4, [&now] { return now.load(); });
    BackupJob job(*session_, {});
    TMemoryStream out;
    ZipWriterOptions options;
    options.threads = 1;  // its queue holds 12 blocks of 1 MB
    options.level = 0;
    ZipWriter writer(out, options);
    FileStorer storer(writer, {});
    job.ConnectEvents(storer, writer);
    auto job_progress = writer.on_file_progress;
    writer.on_file_progress = [&](const std::string& name, double percent, ProgressPhase phase,
                                  bool& cancel) {
      if (phase == ProgressPhase::ppProcess) now += c.ms_per_block;
      job_progress(name, percent, phase, cancel);
    };
    std::vector<ArchiveSource> sources;
    for (const auto& [name, size] : c.files) {
      WriteFile(source_ + "/" + name, RandomBytes(static_cast<size_t>(size), 3));
      ArchiveSource source;
      source.path = source_ + "/" + name;
      source.size = size;
      sources.push_back(source);
    }
    storer.AddSources(sources);
    writer.Close();
    std::vector<ProgressLine> lines;
    while (auto packet = connection_->ReceiveKind(qpiMessage, 300)) {
      std::string text = ReadWorkerMessage(*packet).text;
      if (auto line = ParseLine(text)) lines.push_back(*line);
    }
    ASSERT_GE(lines.size(), 2u) << c.what;
    EXPECT_EQ(lines.front().percent, 0) << c.what;
    EXPECT_EQ(lines.back().percent, 100) << c.what;
    EXPECT_GE(lines.size() - 2, c.min_lines) << c.what;
    EXPECT_LE(lines.size() - 2, c.max_lines) << c.what;
    bool named = false;
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_GT(lines[i].percent, lines[i - 1].percent) << c.what;
      named |= lines[i].file.ends_with("/duzy.bin") && lines[i].file_percent > 1;
    }
    EXPECT_EQ(named, c.file_named) << c.what;
    session_->Stop();
    session_->Join();
    session_.reset();
    for (const auto& [name, size] : c.files) fs::DeleteFile(source_ + "/" + name);
  }
}

}  // namespace
}  // namespace vtx::worker
