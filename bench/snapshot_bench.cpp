// Reading a large file through a copy-on-write snapshot while another process keeps rewriting
// it, against reading the same file plainly under the same writer. Reports both speeds and
// their ratio, and what the snapshot saved. Not part of the test suite.
//
//   VTX_BENCH_SNAPSHOT_MIB   size of the file in MiB (1024)
//   TMPDIR                   where the file is made (/tmp); the listener needs ext4, XFS or btrfs
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/reading/file_snapshot.h"
#include "platform/file_stream.h"
#include "platform/folder_test_support.h"

namespace vtx {
namespace {

// Sixteen blocks make one piece, and the file size is a whole number of MiB, so the last piece of
// MakeFile and the last block of the Writer both end exactly at the file's end. Rewriting
// therefore never changes the file's length.
constexpr size_t kBlock = 65536;
constexpr size_t kPiece = 1 << 20;

// An unset or empty variable gives 1024, and the shift turns MiB into bytes: 1024 becomes
// 1073741824.
int64_t FileBytes() {
  const char* value = std::getenv("VTX_BENCH_SNAPSHOT_MIB");
  const int64_t mib = value && *value ? std::atoll(value) : 1024;
  return mib << 20;
}

void MakeFile(const std::string& path, int64_t size) {
  TFileStream file(path, fmCreate);
  std::vector<uint8_t> block(kPiece);
  for (int64_t done = 0; done < size; done += kPiece) {
    // memset keeps only the low byte of the piece number, so piece 1 is filled with 1 and piece
    // 256 with 0 again.
    std::memset(block.data(), static_cast<int>(done / kPiece), block.size());
    file.Write(block.data(), block.size());
  }
  file.Flush();
}

// Rewrites the file block after block, opening it for every block (so that the listener, which
// sees only descriptors opened after its mark, sees it), with a short pause after each block.
class Writer {
 public:
  Writer(const std::string& path, int64_t size) : block_(kBlock, 0x5a) {
    // Both pointers are taken before the fork, so the child works on its own copy of this memory
    // with plain system calls and allocates nothing.
    const char* name = path.c_str();
    uint8_t* block = block_.data();
    pid_ = fork();
    if (pid_ == 0) {
      // The pass loop has no end condition: the child must not return from the constructor, or it
      // would go on to run the benchmarks itself.
      for (int64_t pass = 0;; ++pass) {
        for (int64_t at = 0; at < size; at += static_cast<int64_t>(kBlock)) {
          const int fd = open(name, O_WRONLY);
          block[0] = static_cast<uint8_t>(pass);
          // A failed open leaves fd at -1, so pwrite fails too and the child ends here. _exit
          // skips the exit handlers and stdio buffers inherited from the parent.
          if (pwrite(fd, block, kBlock, at) < 0) _exit(1);
          close(fd);
          usleep(100);
        }
      }
    }
  }
  ~Writer() {
    kill(pid_, SIGKILL);
    // Reaping the child also ensures that the writing has ended before main goes on and the folder
    // is removed.
    waitpid(pid_, nullptr, 0);
  }
  // A copy would kill and wait for the same process a second time.
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

 private:
  std::vector<uint8_t> block_;
  pid_t pid_;
};

struct Results {
  double plain_bytes_per_second = 0;
  double snapshot_bytes_per_second = 0;
  std::string snapshot_outcome;
};

template <class Stream>
int64_t ReadThrough(Stream& stream) {
  std::vector<uint8_t> piece(kPiece);
  int64_t total = 0;
  for (;;) {
    const size_t got = stream.Read(piece.data(), piece.size());
    total += static_cast<int64_t>(got);
    // A read shorter than a piece counts as the end. A file of 1024 full pieces takes 1025 reads,
    // the last one returning 0.
    if (got < piece.size()) return total;
  }
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void PlainRead(benchmark::State& state, const std::string& path, Results& results) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    TFileStream file(path, fmOpenRead);
    const int64_t bytes = ReadThrough(file);
    results.plain_bytes_per_second = bytes / Seconds(std::chrono::steady_clock::now() - start);
    state.SetBytesProcessed(bytes);
  }
}

void SnapshotRead(benchmark::State& state, const std::string& path, VtxFdSlot& slot,
                  Results& results) {
  for (auto _ : state) {
    SnapshotOptions options;
    options.force_driver = true;
    options.wait = std::chrono::milliseconds(0);
    options.driver = &slot;
    // The clock starts before the snapshot is made, so its setup counts in the speed, just as
    // opening the file does in PlainRead.
    const auto start = std::chrono::steady_clock::now();
    try {
      TFileSnapshot snapshot(path, options);
      const int64_t bytes = ReadThrough(snapshot);
      results.snapshot_bytes_per_second = bytes / Seconds(std::chrono::steady_clock::now() - start);
      state.SetBytesProcessed(bytes);
      results.snapshot_outcome =
          std::string(snapshot.Source() == SnapshotSource::kListener ? "listener"
                      : snapshot.Source() == SnapshotSource::kClone  ? "clone"
                                                                     : "file") +
          ", saved " + std::to_string(snapshot.SavedBytes() >> 20) + " MiB in " +
          std::to_string(snapshot.SavedChunks()) + " chunks";
    } catch (const std::exception& e) {
      // The snapshot speed stays 0 after a failure, so main prints this text but no ratio.
      results.snapshot_outcome = std::string("failed: ") + e.what();
      state.SkipWithError(results.snapshot_outcome.c_str());
    }
  }
}

}  // namespace
}  // namespace vtx

int main(int argc, char** argv) {
  using namespace vtx;
  benchmark::Initialize(&argc, argv);
  testing::TempFolder folder;
  const std::string path = folder / "large";
  const int64_t size = FileBytes();
  MakeFile(path, size);
  Results results;
  VtxFdSlot slot;
  {
    // The writer lives only in this block, so both benchmarks run against the same writer process
    // and it is gone before the results are printed.
    Writer writer(path, size);
    benchmark::RegisterBenchmark("PlainReadWhileWritten",
                                 [&](benchmark::State& s) { PlainRead(s, path, results); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("SnapshotReadWhileWritten",
                                 [&](benchmark::State& s) { SnapshotRead(s, path, slot, results); })
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::printf("snapshot: %s\n", results.snapshot_outcome.c_str());
  // Either speed is still 0 when its benchmark failed or was filtered out on the command line.
  // With 1000 MiB/s plain and 800 MiB/s from the snapshot the ratio is 0.80.
  if (results.plain_bytes_per_second > 0 && results.snapshot_bytes_per_second > 0) {
    std::printf("plain %.0f MiB/s, snapshot %.0f MiB/s, snapshot/plain = %.2f\n",
                results.plain_bytes_per_second / 1048576,
                results.snapshot_bytes_per_second / 1048576,
                results.snapshot_bytes_per_second / results.plain_bytes_per_second);
  }
  return 0;
}
