#include "common/reading/file_snapshot.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/errors.h"
#include "base/text_format.h"
#include "common/reading/reading_errors.h"

namespace vtx {
namespace {

constexpr int32_t kWarning = 3000;

const char* OnOff(bool on) {
  return on ? "Wł." : "Wył.";
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void SleepUnlessStopped(std::chrono::milliseconds wait, const std::stop_token& stop) {
  std::mutex lock;
  std::condition_variable_any sleeper;
  std::unique_lock guard(lock);
  if (sleeper.wait_for(guard, stop, wait, [] { return false; }) || stop.stop_requested()) {
    throw EVTXExceptionBreak();
  }
}

}  // namespace

TFileSnapshot::ListenerAttachment::~ListenerAttachment() {
  try {
    Release();
  } catch (const std::exception&) {
    // Going anyway; the listener's own health tells the next snapshot.
  }
}

void TFileSnapshot::ListenerAttachment::Release() {
  TVtxFd* driver = driver_;
  driver_ = nullptr;
  if (driver) driver->Detach();
}

TFileSnapshot::TFileSnapshot(const std::string& file_name, SnapshotOptions options)
    : TLockedFileStream(file_name), options_(std::move(options)) {
  use_driver_ = options_.force_driver || Size() > kDriverThreshold;
  if (use_driver_ && options_.use_listener) StartDriver();
  texts_.opening = FormatText("Copy-On-Write: %S, WIP: %D:%D, Driver: %S, ",
                              {OnOff(use_driver_), options_.wait.count() / 1000, options_.retries,
                               OnOff(driver_ != nullptr)});
  PublishTexts();
  OpenConsistently();
  texts_.opening += FormatText("WIP Used: %D:%D, File Size: %D",
                               {options_.wait.count() / 1000, retries_left_, Size()});
  PublishTexts();
}

TFileSnapshot::~TFileSnapshot() {
  texts_.closing = FormatText("Copy-On-Write Memory Usage: %D B, Chunk Count: %D",
                              {SavedBytes(), SavedChunks()});
  PublishTexts();
  if (!driver_) return;
  try {
    attachment_.Release();
    driver_->CheckHealth();
  } catch (const std::exception&) {
    // A listener that failed once is not trusted again: the next snapshot starts a new one.
    slot_->Reset();
  }
}

void TFileSnapshot::PublishTexts() {
  if (options_.texts) *options_.texts = texts_;
}

void TFileSnapshot::StartDriver() {
  if (!options_.driver) own_slot_ = std::make_unique<VtxFdSlot>(options_.driver_options);
  slot_ = options_.driver ? options_.driver : own_slot_.get();
  try {
    driver_ = &slot_->Acquire();
  } catch (const EVtxFdException& e) {
    DriverUnusable(e.what());
  }
}

void TFileSnapshot::DriverUnusable(const std::string& reason) {
  texts_.driver_error = reason;
  if (options_.log) options_.log(kWarning, "Nie można załadować sterownika. " + reason);
}

void TFileSnapshot::Sleep() {
  if (options_.sleep) {
    options_.sleep(options_.wait);
  } else {
    SleepUnlessStopped(options_.wait, options_.stop);
  }
}

void TFileSnapshot::OpenConsistently() {
  int left = options_.retries;
  for (;;) {
    Sleep();
    --left;
    try {
      if (TryAttempt()) break;
    } catch (const ELFSFileModified& e) {
      if (left <= 0) {
        throw EFileSnapshotBusy(
            FormatText("%S %S", {"Operacje zapisu są zbyt częste. ", e.what()}));
      }
      std::lock_guard hold(lock_);
      cow_.Clear();
      Refresh();
    }
  }
  retries_left_ = left;
}

std::optional<std::string> TFileSnapshot::ChangeSinceBaseline() {
  try {
    Verify(kVerifyTime | kVerifyPlacement);
    return std::nullopt;
  } catch (const ELFSFileModified& e) {
    return e.what();
  }
}

bool TFileSnapshot::TryAttempt() {
  // Judged against the state before the wait: did the file keep still meanwhile?
  const auto change = ChangeSinceBaseline();
  if (use_driver_ && TryClone()) {
    Settle(SnapshotSource::kClone);
    return true;
  }
  if (use_driver_ && TryListener()) return true;  // settled while the writers were held
  if (change) throw ELFSFileModified(*change);
  Settle(SnapshotSource::kFile);
  return true;
}

bool TFileSnapshot::TryClone() {
  if (!options_.use_clone || clone_unavailable_) return false;
  int error = 0;
  fs::UniqueFd clone = platform::CloneToUnnamedFile(Handle(), FolderOf(FileName()), &error);
  if (!clone.Valid()) {
    clone_unavailable_ = true;
    return false;
  }
  {
    // The file system clones under the file's own lock, so the clone is one state of the file.
    std::lock_guard hold(lock_);
    cow_.Clear();
    ReadFrom(std::move(clone));
  }
  return true;
}

bool TFileSnapshot::TryListener() {
  if (!options_.use_listener || !driver_) return false;
  // Most dirty pages go out now, so that the writers held below wait for little.
  fdatasync(Handle());
  // Announced writes wait for this lock: from the mark until the end of this block no write
  // the listener sees can change the file, so any change met here is one it cannot see.
  std::lock_guard hold(lock_);
  if (!attachment_.Active()) {
    try {
      driver_->Attach(FileName(), Handle(), *this);
    } catch (const EVtxFdException& e) {
      DriverUnusable(e.what());
      driver_ = nullptr;
      return false;
    }
    attachment_.Set(driver_);
  }
  cow_.Clear();
  ignored_end_ = 0;
  Refresh();
  // The mark stays when writers are unseen: descriptors they open from now on are seen, and
  // the next attempt may find them all so.
  if (!driver_->SeesAllWriters()) return false;
  Verify(kVerifyTime | kVerifyPlacement | kVerifySameSize);
  // Set before the writers go on, so that their originals are saved from the first one.
  source_ = SnapshotSource::kListener;
  verify_mode_ = kVerifyPlacement;
  return true;
}

void TFileSnapshot::Settle(SnapshotSource source) {
  {
    std::lock_guard hold(lock_);
    source_ = source;
    verify_mode_ = kVerifyTime | kVerifyPlacement;
  }
  // Writers are held only for a view that needs their originals.
  attachment_.Release();
}

size_t TFileSnapshot::Read(void* buffer, size_t count) {
  std::lock_guard hold(lock_);
  if (count == 0) {
    Verify(verify_mode_);
    return 0;
  }
  if (!cow_error_.empty()) throw EFileSnapshot(cow_error_);
  const int64_t position = Position();
  const size_t got = TLockedFileStream::Read(buffer, count);
  cow_.Overlay(static_cast<uint8_t*>(buffer), static_cast<int64_t>(got), position);
  // The last bytes are handed out only once the file proved unchanged.
  if (got < count || Position() >= Size()) Verify(verify_mode_);
  if (source_ == SnapshotSource::kListener && driver_) driver_->CheckHealth();
  return got;
}

int64_t TFileSnapshot::Seek(int64_t offset, SeekOrigin origin) {
  std::lock_guard hold(lock_);
  const int64_t position = TLockedFileStream::Seek(offset, origin);
  // Writes behind the read position were let through unsaved: going back over them would
  // read the new bytes.
  if (source_ == SnapshotSource::kListener && position < ignored_end_ && cow_error_.empty()) {
    cow_error_ = FormatText("Nie można odczytać oryginalnych danych z zakresu %D:%D. Błąd: %D",
                            {ignored_offset_, ignored_end_ - ignored_offset_, ESPIPE});
  }
  return position;
}

ByteRange TFileSnapshot::Wanted(int64_t offset, int64_t length) {
  // Outside a listener's view (between attempts, or when the view comes from elsewhere) the
  // originals would be of no use.
  if (source_ != SnapshotSource::kListener || length <= 0 || offset < 0 || offset >= Size()) {
    return {offset, 0};
  }
  length = std::min(length, Size() - offset);
  if (offset + length <= Position()) {
    if (offset + length > ignored_end_) {
      ignored_offset_ = offset;
      ignored_end_ = offset + length;
    }
    return {offset, 0};
  }
  if (cow_.Overlay(nullptr, length, offset) >= length) return {offset, 0};
  return {offset, length};
}

std::optional<ByteRange> TFileSnapshot::WantedRange(int64_t offset, int64_t length,
                                                    SteadyClock::time_point deadline) {
  std::unique_lock hold(lock_, deadline);
  if (!hold.owns_lock()) return std::nullopt;
  return Wanted(offset, length);
}

bool TFileSnapshot::CopyOnWrite(int32_t status, int64_t length, bool has_data, const uint8_t* data,
                                int64_t offset, SteadyClock::time_point deadline) {
  std::unique_lock hold(lock_, deadline);
  if (!hold.owns_lock()) return false;
  try {
    const ByteRange wanted = Wanted(offset, length);
    if (wanted.length == 0) return true;
    if (status == 0 && has_data && data) {
      cow_.Add(data, wanted.length, offset);
    } else {
      cow_error_ = FormatText("Nie można odczytać oryginalnych danych z zakresu %D:%D. Błąd: %D",
                              {offset, length, status});
    }
  } catch (const std::exception& e) {
    cow_error_ = e.what();
  }
  return true;
}

int64_t TFileSnapshot::SavedBytes() const {
  std::lock_guard hold(lock_);
  return cow_.TotalSize();
}

size_t TFileSnapshot::SavedChunks() const {
  std::lock_guard hold(lock_);
  return cow_.Count();
}

}  // namespace vtx
