// A consistent view of a file that other programs keep writing while it is read: the file as
// it was when the snapshot began, or a failure, never a mix of old and new bytes.
//
// The view comes from the first of these that the file allows:
// - a copy-on-write clone of the file (btrfs, XFS), which nobody else writes;
// - the copy-on-write listener (fanotify pre-content notices): the original bytes of every
//   range about to be written are saved and laid over what is read. It is used only when no
//   process can write the file unseen (descriptors or shared mappings older than its mark);
// - the file itself, after a quiet wait, verified again before its data is accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "common/reading/cow_buffer.h"
#include "common/reading/deadline_mutex.h"
#include "common/reading/locked_file_stream.h"
#include "common/reading/reading_errors.h"
#include "common/reading/vtx_fd.h"

namespace vtx {

// What the worker logs about a snapshot: written at open, at the end of open, and at destroy.
struct SnapshotTexts {
  std::string opening;
  std::string closing;
  std::string driver_error;  // why the listener could not be used; empty otherwise
};

enum class SnapshotSource { kFile, kListener, kClone };

struct SnapshotOptions {
  int retries = 10;
  std::chrono::milliseconds wait{3000};  // before every attempt
  bool force_driver = false;             // use the listener (or a clone) whatever the size
  bool use_listener = true;
  bool use_clone = true;
  // The worker's listener; without one the snapshot starts its own when it needs one.
  VtxFdSlot* driver = nullptr;
  VtxFdOptions driver_options;  // for a listener the snapshot starts itself
  SnapshotTexts* texts = nullptr;
  std::function<void(int32_t level, const std::string& text)> log;
  // Waits before an attempt; the default sleeps and ends early with "Anulowano." on a stop.
  std::function<void(std::chrono::milliseconds)> sleep;
  std::stop_token stop;
};

class TFileSnapshot : public TLockedFileStream, public CopyOnWriteTarget {
 public:
  static constexpr int64_t kDriverThreshold = 20971520;

  // Opens the file and makes its view consistent. EFileSnapshotBusy "Operacje zapisu są zbyt
  // częste. " + the cause when every attempt saw the file change; ELFSException when it cannot
  // be read at all.
  explicit TFileSnapshot(const std::string& file_name, SnapshotOptions options = {});
  ~TFileSnapshot() override;

  // The bytes as they were when the snapshot began. The read that reaches the end (and a read
  // of 0 bytes) first checks that the file did not change in a way the view cannot hide.
  size_t Read(void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, SeekOrigin origin) override;

  std::optional<ByteRange> WantedRange(int64_t offset, int64_t length,
                                       SteadyClock::time_point deadline) override;
  bool CopyOnWrite(int32_t status, int64_t length, bool has_data, const uint8_t* data,
                   int64_t offset, SteadyClock::time_point deadline) override;

  SnapshotSource Source() const { return source_; }
  bool UsesDriver() const { return use_driver_; }
  const SnapshotTexts& Texts() const { return texts_; }
  int64_t SavedBytes() const;
  size_t SavedChunks() const;

 private:
  // Detaches the listener when the snapshot goes, also when its constructor fails.
  class ListenerAttachment {
   public:
    ~ListenerAttachment();
    void Set(TVtxFd* driver) { driver_ = driver; }
    bool Active() const { return driver_ != nullptr; }
    void Release();  // detaches now; raises what Detach raises
   private:
    TVtxFd* driver_ = nullptr;
  };

  void StartDriver();
  void DriverUnusable(const std::string& reason);
  void OpenConsistently();
  bool TryAttempt();
  std::optional<std::string> ChangeSinceBaseline();
  bool TryClone();
  bool TryListener();
  void Settle(SnapshotSource source);
  void Sleep();
  ByteRange Wanted(int64_t offset, int64_t length);
  void PublishTexts();

  SnapshotOptions options_;
  SnapshotTexts texts_;
  bool use_driver_ = false;
  uint8_t verify_mode_ = kVerifyTime | kVerifyPlacement;
  SnapshotSource source_ = SnapshotSource::kFile;
  int retries_left_ = 0;
  bool clone_unavailable_ = false;
  std::string cow_error_;
  int64_t ignored_offset_ = 0;  // the range ignored as already read that reaches furthest
  int64_t ignored_end_ = 0;
  mutable DeadlineMutex lock_;  // serialises reads and copy-on-write callbacks
  TCOWBuffer cow_;
  std::unique_ptr<VtxFdSlot> own_slot_;
  VtxFdSlot* slot_ = nullptr;
  TVtxFd* driver_ = nullptr;
  ListenerAttachment attachment_;  // last: goes first
};

}  // namespace vtx
