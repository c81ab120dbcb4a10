// The real VTXServer on 127.0.0.1 attacked by hostile peers while a real worker backs up: the
// backup succeeds, no archive that passed verification changes, and the server's memory and
// log stay bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "common/packets/packet_kinds.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;
using testing::LogEntry;
using testing::ProgramResult;
using testing::ServerHome;
using testing::TempFolder;
using testing::TestClient;
using testing::WaitFor;
using testing::WorkerHome;

constexpr char kStation[] = "OFIARA";
constexpr int64_t kKindResult = 1500;
constexpr int64_t kBigFileSize = 32 << 20;
constexpr int64_t kSpeedLimitKbits = 16384;  // the big backup lasts while the attack runs
constexpr int64_t kMemoryCeilingKb = 200 * 1024;
constexpr size_t kAttackLogRowsAtMost = 300;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  fs::ForceFolders(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RandomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(random());
  return bytes;
}

std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

int64_t ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return -1;
}

bool UnzipAccepts(const std::string& archive) {
  return testing::RunProgram("/usr/bin/unzip", {"-tqq", archive}).exit_code == 0;
}

// A peer that may be refused at any moment: what it sends after that is lost, not an error.
void SendQuietly(TestClient& client, std::span<const uint8_t> bytes) {
  try {
    client.SendBytes(bytes);
  } catch (const EOSError&) {
  }
}

// The highest resident size of the server while it lives.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid)
      : thread_([this, pid](std::stop_token stop) {
          while (!stop.stop_requested()) {
            peak_ = std::max(peak_.load(), ResidentKb(pid));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  int64_t PeakKb() const { return peak_; }

 private:
  std::atomic<int64_t> peak_{0};
  std::jthread thread_;
};

class HostilePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Tool({"store", "set", home_ / "archiwa"}).exit_code, 0);
    WriteFile(Source("male") + "/a.txt", "mały plik\n");
    WriteFile(Source("duze") + "/duzy.bin", RandomBytes(kBigFileSize, 11));
    for (const char* task : {"MALE", "DUZE"}) {
      ProgramResult added = Tool({"station", "add", kStation, "--include",
                                  Source(task == std::string("MALE") ? "male" : "duze"), "--task",
                                  task, "--at", testing::HourAgo(), "--type", "1"});
      ASSERT_EQ(added.exit_code, 0) << added.output;
    }
    home_.SetStationValue(kStation, "SpeedLimit", kSpeedLimitKbits);
    server_ = home_.Start();
    worker_ = worker_home_.Start();
    ASSERT_TRUE(home_.WaitForLog(kStation, "Nawiązano połączenie.")) << server_->Output();
  }

  ProgramResult Tool(std::vector<std::string> arguments) const {
    arguments.insert(arguments.end(), {"--catalog", home_.Path()});
    return testing::RunProgram(testing::kToolProgram, arguments);
  }
  std::string Source(const std::string& name) const { return data_ / ("zrodla/" + name); }
  std::string StationFolder() const { return home_ / "archiwa/" + std::string(kStation) + ".VTF"; }

  std::vector<LogEntry> Results(const std::string& task) const {
    std::vector<LogEntry> rows;
    for (auto& row : home_.Entries())
      if (row.name == kStation && row.task == task && row.kind == kKindResult)
        rows.push_back(std::move(row));
    return rows;
  }
  bool BackUp(const std::string& task) {
    const size_t before = Results(task).size();
    ProgramResult requested = Tool({"station", "backup", kStation, "--task", task});
    EXPECT_EQ(requested.exit_code, 0) << requested.output;
    if (requested.exit_code != 0) return false;
    return WaitFor([&] { return Results(task).size() > before; }, 180s);
  }
  std::string ArchiveOf(const std::string& task) const {
    for (const auto& entry : fs::ListFolder(StationFolder(), "(" + task + ")*.zip"))
      return StationFolder() + "/" + entry.name;
    return {};
  }
  std::map<std::string, std::string> GoodArchives() const {
    std::map<std::string, std::string> good;
    for (const auto& entry : fs::ListFolder(StationFolder(), "*.zip")) {
      const std::string path = StationFolder() + "/" + entry.name;
      if (UnzipAccepts(path)) good[path] = FileBytes(path);
    }
    return good;
  }
  // While the idle connections of an attack still fill the places for unregistered ones, the
  // server refuses a new connection at once; a registration is tried again until one is free.
  std::unique_ptr<TestClient> Register(const std::string& name) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (true) {
      try {
        auto client = std::make_unique<TestClient>(home_.Port());
        SendQuietly(*client, BuildRegistration({name, "0.9.0.1"}).Bytes());
        // Its settings: the server took the registration.
        if (client->Receive().status == PacketReadStatus::kOk) return client;
      } catch (const std::exception&) {
        // Refused: tried again below.
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the server took no registration of " << name;
        return std::make_unique<TestClient>(home_.Port());
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  ServerHome home_;
  TempFolder data_;
  WorkerHome worker_home_{home_.Port(), kStation};
  std::unique_ptr<testing::ServerProcess> server_;
  std::unique_ptr<testing::ProgramProcess> worker_;
};

// Bytes that no packet starts with, each on a connection of its own.
void SendMalformedPackets(uint16_t port) {
  std::vector<std::vector<uint8_t>> probes;
  for (uint64_t seed = 1; seed <= 20; ++seed) probes.push_back(Bytes(RandomBytes(4096, seed)));
  for (int32_t length : {0, 4, 15, 16, -1, 0x7fffffff, 64 << 20}) {
    std::vector<uint8_t> bytes(16, 0);
    StoreLE<int32_t>(bytes.data(), length);
    probes.push_back(bytes);
  }
  std::vector<uint8_t> past_end(16, 0);  // a thousand items promised in sixteen bytes
  StoreLE<int32_t>(past_end.data(), 16);
  StoreLE<int32_t>(past_end.data() + 4, qpiMessage);
  StoreLE<int32_t>(past_end.data() + 8, 1000);
  probes.push_back(past_end);
  std::vector<uint8_t> item_past_end(20, 0);  // one item longer than the packet
  StoreLE<int32_t>(item_past_end.data(), 20);
  StoreLE<int32_t>(item_past_end.data() + 4, qpiSETCONNECTION);
  StoreLE<int32_t>(item_past_end.data() + 8, 1);
  StoreLE<int32_t>(item_past_end.data() + 12, 1 << 20);
  probes.push_back(item_past_end);
  for (const auto& probe : probes) {
    TestClient client(port);
    SendQuietly(client, probe);
    client.WaitForClose(2s);
  }
}

// Connections that are held open: silent after 12 bytes, or declaring 64 MiB and sending
// nothing more.
std::vector<std::unique_ptr<TestClient>> HoldIdleConnections(uint16_t port) {
  std::vector<std::unique_ptr<TestClient>> held;
  std::vector<uint8_t> twelve(12, 0);
  StoreLE<int32_t>(twelve.data(), 64);
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<TestClient>(port));
    SendQuietly(*held.back(), twelve);
  }
  std::vector<uint8_t> huge(4, 0);
  StoreLE<int32_t>(huge.data(), 64 << 20);
  for (int i = 0; i < 16; ++i) {
    held.push_back(std::make_unique<TestClient>(port));
    SendQuietly(*held.back(), huge);
  }
  return held;
}

void ConnectAndClose(uint16_t port, int times) {
  for (int i = 0; i < times; ++i) TestClient client(port);
}

// A registered peer that names archives it was never asked for: a verified one, and the one
// another station's job is writing.
void Impersonate(TestClient& impostor, const std::vector<std::string>& archives) {
  const std::vector<uint8_t> junk = Bytes("nie archiwum");
  for (const std::string& archive : archives) {
    SendQuietly(impostor, BuildArchivePiece({0, archive, junk}).Bytes());
    SendQuietly(impostor, BuildArchivePiece({int64_t{1} << 39, archive, junk}).Bytes());
    for (int32_t result : {kBackupResultSuccess, kBackupResultAborted, kBackupResultFailed})
      SendQuietly(impostor, BuildBackupFinished({archive, result}).Bytes());
  }
}

TEST_F(HostilePeers, AnAttackDuringABackupChangesNoVerifiedArchiveAndStaysBounded) {
  ASSERT_TRUE(BackUp("MALE")) << server_->Output();
  const std::map<std::string, std::string> verified = GoodArchives();
  ASSERT_EQ(verified.size(), 1u);
  const std::string small_archive = verified.begin()->first;

  ASSERT_EQ(Tool({"station", "backup", kStation, "--task", "DUZE"}).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return !ArchiveOf("DUZE").empty(); })) << server_->Output();
  const std::string running_archive = ArchiveOf("DUZE");
  [[maybe_unused]] const int64_t resident_before = ResidentKb(server_->Pid());
  const size_t rows_before = home_.Entries().size();
  {
    MemoryWatch memory(server_->Pid());
    SendMalformedPackets(home_.Port());
    {
      auto held = HoldIdleConnections(home_.Port());
      std::this_thread::sleep_for(2s);
      ConnectAndClose(home_.Port(), 2000);
      auto other = Register("INNA");
      Impersonate(*other, {small_archive, running_archive});
      other->WaitForClose(2s);
    }
    EXPECT_LT(memory.PeakKb(), kMemoryCeilingKb);
  }

  ASSERT_TRUE(WaitFor([&] { return !Results("DUZE").empty(); }, 180s)) << server_->Output();
  EXPECT_EQ(Results("DUZE")[0].text.rfind("Zadanie DUZE wykonane. ", 0), 0u)
      << Results("DUZE")[0].text;
  EXPECT_TRUE(UnzipAccepts(running_archive));
  // The station's own name with no job of its own running.
  {
    auto impostor = Register(kStation);
    Impersonate(*impostor, {small_archive, running_archive});
    impostor->WaitForClose(2s);
  }
  std::this_thread::sleep_for(2s);
  for (const auto& [path, bytes] : verified)
    EXPECT_TRUE(FileBytes(path) == bytes) << path << " changed";
  EXPECT_TRUE(UnzipAccepts(running_archive)) << "the archive that passed verification afterwards";
  for (const auto& entry : fs::ListFolder(StationFolder()))
    EXPECT_TRUE(UnzipAccepts(StationFolder() + "/" + entry.name)) << entry.name << " planted";

  EXPECT_LE(home_.Entries().size() - rows_before, kAttackLogRowsAtMost);
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer holds freed memory back on purpose, so only the plain build can
  // show it returned.
  ASSERT_TRUE(WaitFor([&] { return ResidentKb(server_->Pid()) <= resident_before * 11 / 10; }, 30s))
      << "resident " << ResidentKb(server_->Pid()) << " kB, before the attack " << resident_before
      << " kB";
#endif
  EXPECT_EQ(server_->Stop(), 0) << server_->Output();
  worker_->Stop();
}

}  // namespace
}  // namespace vtx
