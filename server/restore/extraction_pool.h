// Entries of one archive extracted into staged files by worker threads, each with a reader of
// the archive and a handle on the target folder of its own. The outcomes are taken back in the
// order the entries were handed in, so that whatever follows (placing, joining, reporting)
// happens as if one thread had done it all; only making, filling and dating the staged files
// runs side by side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/archive/zip_reader.h"
#include "platform/confined_folder.h"

namespace vtx {

struct ExtractionJob {
  const ZipEntry* entry = nullptr;  // lives until its outcome is taken
  std::vector<std::string> steps;   // where the content goes (SafeSteps, never empty)
  bool keep_existing = false;       // a file already there is left alone
  // Not a piece to be joined: the file gets its mode and time, and its writing to the disk
  // starts, before it is handed back.
  bool whole_file = true;
  mode_t mode = 0;
  int64_t mtime_ns = -1;
  std::optional<std::string> password;  // the one that opens an encrypted entry
};

struct ExtractionOutcome {
  fs::StagedFile staged;     // the whole content
  bool kept = false;         // keep_existing, and a file was there
  std::exception_ptr error;  // what the extraction raised; nothing is staged then
};

class ExtractionPool {
 public:
  // Opens the archive once per thread; raises as the reader does when it cannot.
  ExtractionPool(const std::string& archive, const fs::ConfinedFolder& folder, unsigned threads);
  // Stops the threads; outcomes not taken are dropped, and their files with them.
  ~ExtractionPool();
  ExtractionPool(const ExtractionPool&) = delete;
  ExtractionPool& operator=(const ExtractionPool&) = delete;

  void Submit(ExtractionJob job);
  // Handed in and not taken back yet.
  size_t Waiting() const;
  // The outcome of the oldest job not taken back; waits for it.
  ExtractionOutcome TakeOldest();

 private:
  struct Slot {
    ExtractionJob job;
    bool done = false;
    ExtractionOutcome outcome;
  };
  struct Worker {
    std::unique_ptr<ZipReader> reader;
    fs::ConfinedFolder folder;
  };
  void Work(std::stop_token stop, Worker& worker);
  static ExtractionOutcome Extract(Worker& worker, const ExtractionJob& job);

  mutable std::mutex mutex_;
  std::condition_variable_any queued_;       // a job waits for a thread
  std::condition_variable_any done_;         // a job's outcome is there
  std::deque<std::shared_ptr<Slot>> queue_;  // not started yet
  std::deque<std::shared_ptr<Slot>> order_;  // not taken back yet, oldest first
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::jthread> threads_;  // last: stopped and joined before the rest goes
};

}  // namespace vtx
