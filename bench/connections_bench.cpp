// Many workers on one server: 500 simulated workers connect to a real VTXServer (from the
// build's bin folder, with a temporary home), register, and stay connected with keep-alive
// packets for a while. Reports the time until all of them were registered and the server's
// resident memory per connection. Not part of the test suite.
//
//   VTX_BENCH_WORKERS    number of workers (500)
//   VTX_BENCH_KEEPALIVE  seconds the workers stay connected (30)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/packets/packet_kinds.h"
#include "common/version.h"
#include "platform/folder_test_support.h"
#include "platform/loopback_port_test_support.h"
#include "server/catalog/catalog_startup.h"
#include "server/net/net_test_support.h"

// Starts a real server process in a temporary home, connects the simulated workers from this one
// process and compares the server's memory before and after. Server writes the catalog and the
// configuration and then spawns the program, WaitListening polls until the port answers, and
// ResidentKb reads the memory from /proc. BM_ManyWorkers runs these in that order, because the
// idle reading must come after the probes and before the first worker connects. The clients stay
// open until the second reading, so that their connections are included in it.
extern char** environ;

namespace vtx {
namespace {

using namespace std::chrono_literals;

// An unset or empty variable gives the fallback; text that does not start with a number gives 0,
// as atoi does.
int EnvNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

// VmRSS of the process in kB; 0 when unknown.
int64_t ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The prefix "VmRSS:" is six characters long; atoll skips the blanks after it and stops before
  // the unit.
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

using vtx::testing::FreePort;

// Raises the soft limit to the hard one, since each client holds a socket here. It must run before
// the server is spawned, because a child inherits the limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class Server {
 public:
  Server(const std::string& home, uint16_t port) {
    CreateCatalog(home, OwnVersion(), home + "/store");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts.
    std::ofstream(home + "/VTXServer.ini")
        << "[Server]\nListenAddress=127.0.0.1\nPort=" << port << "\n";
    std::string program = ProgramFolder() + "VTXServer";
    std::string variable = "VTX_SERVER_HOME=" + home;
    // Our variable stands before the inherited ones, so a lookup that takes the first match finds
    // this home.
    std::vector<char*> envp{variable.data()};
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number and may leave the pid undefined, hence the explicit -1
    // that Pid() and the destructor check.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Server() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waits for the exit, so that no zombie remains and the home folder outlives the process.
    waitpid(pid_, nullptr, 0);
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Up to 500 probes with 20 ms between them, so about ten seconds plus the connection attempts.
bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    testing::TestClient probe(port);
    if (probe.Connected()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void BM_ManyWorkers(benchmark::State& state) {
  const int workers = EnvNumber("VTX_BENCH_WORKERS", 500);
  const int keep_alive_s = EnvNumber("VTX_BENCH_KEEPALIVE", 30);
  RaiseDescriptorLimit();
  for (auto _ : state) {
    testing::TempFolder home;
    uint16_t port = FreePort();
    Server server(home.Path(), port);
    if (server.Pid() <= 0 || !WaitListening(port)) {
      state.SkipWithError("VTXServer did not start (build the VTXServer target)");
      return;
    }
    std::this_thread::sleep_for(500ms);  // the probe connections have ended
    int64_t idle_kb = ResidentKb(server.Pid());

    auto start = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<testing::TestClient>> clients;
    for (int i = 0; i < workers; ++i) {
      clients.push_back(std::make_unique<testing::TestClient>(port));
      clients.back()->Send(BuildRegistration({"BENCH-" + std::to_string(i), "0.9.0.1"}));
    }
    int registered = 0;
    // Replies are read in the order of connecting; the measured time ends when the last client has
    // been read.
    for (auto& client : clients)
      if (client->Receive(30s).packet.Kind() == qpiSettings) ++registered;
    double register_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    TKtPacket noop = BuildNoop();
    for (int second = 0; second < keep_alive_s; ++second) {
      // With the default 30 seconds the packets go out at seconds 0 and 20.
      if (second % 20 == 0)
        for (auto& client : clients) client->Send(noop);
      std::this_thread::sleep_for(1s);
    }
    int64_t busy_kb = ResidentKb(server.Pid());
    state.counters["workers"] = workers;
    state.counters["registered"] = registered;
    state.counters["register_all_ms"] = register_ms;
    state.counters["rss_idle_kB"] = static_cast<double>(idle_kb);
    state.counters["rss_connected_kB"] = static_cast<double>(busy_kb);
    // The divisor is at least 1, so a run without registrations does not divide by zero. Growth of
    // 50,000 kB over 500 registered workers gives 100.
    state.counters["kB_per_connection"] =
        static_cast<double>(busy_kb - idle_kb) / std::max(registered, 1);
  }
}
BENCHMARK(BM_ManyWorkers)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vtx

BENCHMARK_MAIN();
