// An office of many stations on one server: simulated workers (1,000 by default) each open a
// TCP connection to a real VTXServer on 127.0.0.1, register, and then send the keep-alive a
// real worker sends (an empty packet after 20 s of silence), spread evenly over the period.
// Measures the server's resident memory before and after (memory per connection), the time
// to register all of them and each one's registration time, and the server's CPU time (from
// /proc/PID/stat) during registration, over 15 s without packets and over the keep-alive
// period, and how long the server takes to stop with all of them connected. Ends with a summary
// block of the targets; a missed target is printed, never a failure. Not part of the test suite.
//
//   scale_bench [--workers N] [--keepalive SECONDS] [--threads T] [--work DIR] [--bin DIR]
//
// Stations register for the first time, so the server adds each to its catalog as a new one.
// The server's home gets MaxConnections large enough for all workers; registration runs in T
// threads (16), fewer than the default MaxUnregisteredConnections, like stations switched on
// in a burst.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "common/packets/packet_kinds.h"
#include "common/version.h"
#include "platform/loopback_port_test_support.h"
#include "server/catalog/catalog_startup.h"
#include "server/net/net_test_support.h"
#include "tests/program_test_support.h"

namespace vtx {
namespace {

using vtx::bench::CpuSeconds;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a real worker does (worker/connection_jobs.h): an empty packet after this much silence.
constexpr auto kKeepAliveSilence = 20s;
// Before the keep-alive period the workers stay silent this long, as a real worker does after
// its registration; the server's CPU time then is what connections cost without packets.
constexpr auto kQuietPeriod = 15s;
constexpr size_t kServerDefaultMaxConnections = 2000;
constexpr double kTargetKbPerConnection = 1024;

struct Settings {
  int workers = 1000;
  int keep_alive_s = 60;
  int threads = 16;
  std::string work;
  std::string bin;
};

struct Results {
  int registered = 0;
  int alive_after = 0;
  double register_all_s = 0;
  std::vector<double> register_ms;
  int64_t idle_kb = 0;
  int64_t connected_kb = 0;
  int64_t after_keep_alive_kb = 0;
  double cpu_keep_alive_s = 0;
  double cpu_quiet_s = 0;
  int64_t noops_sent = 0;
  double cpu_register_s = 0;
  int64_t threads_after = 0;
  rlim_t open_files = 0;
  double stop_s = 0;
  bool stopped_cleanly = false;
};

Results g_results;

// A field of /proc/PID/status in kB (VmRSS) or as a count (Threads); 0 when unknown.
int64_t StatusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  return 0;
}

// Every connection is a descriptor here and one in the server, which inherits the limit.
rlim_t RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(limit.rlim_max, std::max(wanted, limit.rlim_cur));
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

bool WaitListening(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    testing::TestClient probe(port);
    if (probe.Connected()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ServerRig {
 public:
  ServerRig(const Settings& s, uint16_t port) : home_(s.work + "/server") {
    vtx::bench::Shell("rm -rf " + vtx::bench::Quote(s.work));
    vtx::bench::MakeFolders(home_ + "/x");
    CreateCatalog(home_, OwnVersion(), s.work + "/store");
    const size_t needed = static_cast<size_t>(s.workers + s.threads) + 16;
    std::ofstream(home_ + "/VTXServer.ini")
        << "[Server]\nListenAddress=127.0.0.1\nPort=" << port
        << "\nMaxConnections=" << std::max(kServerDefaultMaxConnections, needed) << "\n";
    server_ = std::make_unique<testing::ProgramProcess>(
        s.bin + "/VTXServer", std::vector<std::string>{},
        std::vector<std::string>{"VTX_SERVER_HOME=" + home_}, s.work + "/server.out");
  }
  pid_t Pid() const { return server_->Pid(); }
  // Stops the server while the workers are still connected; answers how long it took.
  double Stop() {
    const auto start = Clock::now();
    stopped_cleanly_ = server_->Stop().has_value();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  bool StoppedCleanly() const { return stopped_cleanly_; }

 private:
  std::string home_;
  std::unique_ptr<testing::ProgramProcess> server_;
  bool stopped_cleanly_ = false;
};

using Clients = std::vector<std::unique_ptr<testing::TestClient>>;

// Connects and registers every worker; each thread takes every T-th station in turn.
Clients RegisterAll(const Settings& s, uint16_t port, Results& r) {
  Clients clients(static_cast<size_t>(s.workers));
  std::vector<double> times(static_cast<size_t>(s.workers), -1);
  std::atomic<int> registered{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < s.threads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < s.workers; i += s.threads) {
          const auto start = Clock::now();
          auto client = std::make_unique<testing::TestClient>(port);
          if (!client->Connected()) continue;
          try {
            client->Send(BuildRegistration({"BIURO-" + std::to_string(i), "0.9.0.1"}));
            if (client->Receive(30s).packet.Kind() != qpiSettings) continue;
          } catch (const std::exception&) {
            continue;
          }
          times[static_cast<size_t>(i)] =
              std::chrono::duration<double, std::milli>(Clock::now() - start).count();
          clients[static_cast<size_t>(i)] = std::move(client);
          ++registered;
        }
      });
    }
  }
  r.registered = registered;
  for (double t : times)
    if (t >= 0) r.register_ms.push_back(t);
  std::sort(r.register_ms.begin(), r.register_ms.end());
  return clients;
}

// Each client sends its empty packet every 20 s, at its own offset within the period; answers
// the number of packets sent.
int64_t KeepAlive(const Settings& s, Clients& clients) {
  int64_t sent = 0;
  const TKtPacket noop = BuildNoop();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(s.keep_alive_s);
  const auto step = std::chrono::duration_cast<Clock::duration>(kKeepAliveSilence) /
                    std::max<size_t>(clients.size(), 1);
  for (auto at = start; at < end;) {
    for (auto& client : clients) {
      std::this_thread::sleep_until(at);
      at += step;
      if (at >= end) break;
      if (!client) continue;
      try {
        client->Send(noop);
        ++sent;
      } catch (const std::exception&) {
        client.reset();
      }
    }
  }
  return sent;
}

// A connection's check waits about 50 ms while it stays open, so the threads share them.
int CountAlive(Clients& clients, int threads) {
  std::atomic<int> alive{0};
  {
    std::vector<std::jthread> checks;
    for (int t = 0; t < threads; ++t)
      checks.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < clients.size();
             i += static_cast<size_t>(threads))
          if (clients[i] && !clients[i]->WaitForClose(1ms)) ++alive;
      });
  }
  return alive;
}

void BM_Office(benchmark::State& state, const Settings& s) {
  Results& r = g_results;
  r.open_files = RaiseDescriptorLimit(static_cast<rlim_t>(2 * s.workers + 256));
  for (auto _ : state) {
    const uint16_t port = testing::FreePort();
    ServerRig server(s, port);
    if (server.Pid() <= 0 || !WaitListening(port)) {
      state.SkipWithError("VTXServer did not start (build the VTXServer target)");
      return;
    }
    std::this_thread::sleep_for(1s);  // the probe connections have ended
    r.idle_kb = StatusField(server.Pid(), "VmRSS");
    const double cpu_start = CpuSeconds(server.Pid());
    const auto start = Clock::now();
    Clients clients = RegisterAll(s, port, r);
    r.register_all_s = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_registered = CpuSeconds(server.Pid());
    r.cpu_register_s = cpu_registered - cpu_start;
    r.connected_kb = StatusField(server.Pid(), "VmRSS");
    std::this_thread::sleep_for(kQuietPeriod);
    const double cpu_quiet_end = CpuSeconds(server.Pid());
    r.cpu_quiet_s = cpu_quiet_end - cpu_registered;
    r.noops_sent = KeepAlive(s, clients);
    r.cpu_keep_alive_s = CpuSeconds(server.Pid()) - cpu_quiet_end;
    r.after_keep_alive_kb = StatusField(server.Pid(), "VmRSS");
    r.threads_after = StatusField(server.Pid(), "Threads");
    r.alive_after = CountAlive(clients, s.threads);
    r.stop_s = server.Stop();
    r.stopped_cleanly = server.StoppedCleanly();
    state.SetIterationTime(r.register_all_s);
    state.counters["registered"] = r.registered;
    state.counters["alive_after"] = r.alive_after;
  }
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1,
                         static_cast<size_t>(p * static_cast<double>(sorted.size())))];
}

void PrintResults(const Settings& s) {
  const Results& r = g_results;
  const double per_connection_kb =
      r.registered > 0 ? static_cast<double>(r.after_keep_alive_kb - r.idle_kb) / r.registered : 0;
  double mean = 0;
  for (double t : r.register_ms) mean += t;
  mean = r.register_ms.empty() ? 0 : mean / static_cast<double>(r.register_ms.size());
  std::printf("\nopen-files limit of the benchmark and the server: %llu\n",
              static_cast<unsigned long long>(r.open_files));
  std::printf("workers %d, registered %d, still connected after %d s of keep-alive: %d\n",
              s.workers, r.registered, s.keep_alive_s, r.alive_after);
  std::printf(
      "registration of all: %.2f s (%d threads); each: mean %.1f ms, median %.1f ms, "
      "p99 %.1f ms, max %.1f ms\n",
      r.register_all_s, s.threads, mean, Percentile(r.register_ms, 0.5),
      Percentile(r.register_ms, 0.99), r.register_ms.empty() ? 0 : r.register_ms.back());
  std::printf(
      "server RSS: idle %lld kB, all registered %lld kB, after keep-alive %lld kB; "
      "%.1f kB per connection; %lld threads\n",
      static_cast<long long>(r.idle_kb), static_cast<long long>(r.connected_kb),
      static_cast<long long>(r.after_keep_alive_kb), per_connection_kb,
      static_cast<long long>(r.threads_after));
  const double quiet_s = std::chrono::duration<double>(kQuietPeriod).count();
  std::printf(
      "server CPU: %.2f s during registration; %.2f s during %.0f s without packets "
      "(%.2f %% of one core); %.2f s during %d s of keep-alive (%.2f %% of one core, "
      "%lld packets)\n",
      r.cpu_register_s, r.cpu_quiet_s, quiet_s, 100 * r.cpu_quiet_s / quiet_s, r.cpu_keep_alive_s,
      s.keep_alive_s, s.keep_alive_s > 0 ? 100 * r.cpu_keep_alive_s / s.keep_alive_s : 0,
      static_cast<long long>(r.noops_sent));
  std::printf("server stopped with all workers connected in %.2f s%s\n", r.stop_s,
              r.stopped_cleanly ? "" : " (killed: it had not ended within 20 s)");
  vtx::bench::PrintSummary("scale_bench",
                           {{"pamięć serwera na połączenie [MiB]", per_connection_kb / 1024,
                             kTargetKbPerConnection / 1024},
                            {"zarejestrowane / wszystkie stacje",
                             s.workers ? double(r.registered) / s.workers : 0, 1.0, false},
                            {"połączone po okresie podtrzymania / wszystkie",
                             s.workers ? double(r.alive_after) / s.workers : 0, 1.0, false}});
}

Settings ParseSettings(int& argc, char** argv) {
  const vtx::bench::BenchOptions o = vtx::bench::TakeOptions(
      argc, argv, {"--workers", "--keepalive", "--threads", "--work", "--bin"}, {});
  Settings s;
  s.workers = std::max(1, std::atoi(o.Value("--workers", std::to_string(s.workers)).c_str()));
  s.keep_alive_s = std::max(0, std::atoi(o.Value("--keepalive", "60").c_str()));
  s.threads = std::max(1, std::atoi(o.Value("--threads", "16").c_str()));
  s.work = o.Value("--work", vtx::bench::DefaultWork("scale"));
  s.bin = o.Value("--bin", vtx::bench::OwnFolder());
  return s;
}

}  // namespace
}  // namespace vtx

int main(int argc, char** argv) {
  const vtx::Settings s = vtx::ParseSettings(argc, argv);
  benchmark::RegisterBenchmark("office/register and keep alive",
                               [&s](benchmark::State& state) { vtx::BM_Office(state, s); })
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  vtx::PrintResults(s);
  vtx::bench::Shell("rm -rf " + vtx::bench::Quote(s.work));
  return 0;
}
