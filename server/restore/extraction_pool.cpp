#include "server/restore/extraction_pool.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/errors.h"
#include "common/stream.h"
#include "platform/file_io.h"

namespace vtx {
namespace {

// Reads go through a window: an entry's header, its data and the next small entries usually
// come with one read instead of a seek and a read each.
constexpr uint16_t kReadWindowGranules = 4;
constexpr auto kWaitStep = std::chrono::milliseconds(100);

class WindowStream : public TStream {
 public:
  explicit WindowStream(const std::string& path) : file_(path, kReadWindowGranules) {}
  size_t Read(void* buffer, size_t count) override { return file_.Read(buffer, count); }
  size_t Write(const void*, size_t) override {
    throw EStreamError(ENOTSUP, "Strumień tylko do odczytu.");
  }
  int64_t Seek(int64_t offset, SeekOrigin origin) override { return file_.Seek(offset, origin); }
  int64_t Size() override { return file_.Size(); }

 private:
  TMappedFileStream file_;
};

[[noreturn]] void WriteFailed(int error) {
  throw EVTXException(error, "Nie można zapisać pliku: " + SystemErrorText(error));
}

// The extracted bytes go straight into the staged file.
class StagedStream : public TStream {
 public:
  explicit StagedStream(fs::StagedFile& file) : file_(file) {}
  size_t Read(void*, size_t) override { return 0; }
  size_t Write(const void* buffer, size_t count) override {
    if (!file_.Write(std::span(static_cast<const uint8_t*>(buffer), count))) WriteFailed(errno);
    position_ += static_cast<int64_t>(count);
    return count;
  }
  // Extraction only appends; a seek just tells where the end is.
  int64_t Seek(int64_t, SeekOrigin) override { return position_; }

 private:
  fs::StagedFile& file_;
  int64_t position_ = 0;
};

// The password found beforehand, once.
ZipReader::PasswordSource OnePassword(const std::optional<std::string>& known) {
  if (!known) return {};
  return [known, given = false](const ZipEntry&, std::string& password) mutable {
    if (given) return false;
    password = *known;
    given = true;
    return true;
  };
}

}  // namespace

ExtractionPool::ExtractionPool(const std::string& archive, const fs::ConfinedFolder& folder,
                               unsigned threads) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i)
    workers_.push_back(std::make_unique<Worker>(Worker{
        std::make_unique<ZipReader>(std::make_unique<WindowStream>(archive)), folder.Share()}));
  for (auto& worker : workers_)
    threads_.emplace_back([this, w = worker.get()](std::stop_token stop) { Work(stop, *w); });
}

ExtractionPool::~ExtractionPool() {
  for (std::jthread& t : threads_) t.request_stop();
  threads_.clear();
}

void ExtractionPool::Submit(ExtractionJob job) {
  auto slot = std::make_shared<Slot>();
  slot->job = std::move(job);
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(slot);
    order_.push_back(std::move(slot));
  }
  queued_.notify_one();
}

size_t ExtractionPool::Waiting() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

ExtractionOutcome ExtractionPool::TakeOldest() {
  std::unique_lock lock(mutex_);
  std::shared_ptr<Slot> slot = std::move(order_.front());
  order_.pop_front();
  // A job always ends: its thread stops only with the pool.
  while (!slot->done) done_.wait_for(lock, kWaitStep, [&] { return slot->done; });
  return std::move(slot->outcome);
}

void ExtractionPool::Work(std::stop_token stop, Worker& worker) {
  while (!stop.stop_requested()) {
    std::shared_ptr<Slot> slot;
    {
      std::unique_lock lock(mutex_);
      if (!queued_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      slot = std::move(queue_.front());
      queue_.pop_front();
    }
    ExtractionOutcome outcome = Extract(worker, slot->job);
    {
      std::lock_guard lock(mutex_);
      slot->outcome = std::move(outcome);
      slot->done = true;
    }
    done_.notify_all();
  }
}

ExtractionOutcome ExtractionPool::Extract(Worker& worker, const ExtractionJob& job) {
  ExtractionOutcome out;
  try {
    if (job.keep_existing && worker.folder.StatusOf(job.steps)) {
      out.kept = true;
      return out;
    }
    if (!worker.folder.Stage(job.steps, out.staged)) WriteFailed(errno);
    StagedStream stream(out.staged);
    worker.reader->Extract(*job.entry, stream, OnePassword(job.password));
    if (job.whole_file) {
      // A failure here is met again, and reported, when the file's batch is committed.
      out.staged.Prepare(job.mode, job.mtime_ns);
      out.staged.StartWriteback();
    }
  } catch (...) {
    out.error = std::current_exception();
    out.staged = fs::StagedFile();
  }
  return out;
}

}  // namespace vtx
