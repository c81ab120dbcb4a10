/*
 * One session thread starts up, then makes pass after pass: connect if needed, read one packet,
 * give it to a job thread. Exceptions steer that loop: a network error leads to a wait, a lost or
 * damaged packet drops the connection first, and other failures store a fatal text that ends the
 * session. Jobs and the host call in from other threads, so shared state sits behind small
 * separate locks or in atomics. At the end the jobs are asked to stop and are joined before the
 * host is told.
 */
#include "worker/session.h"

#include <algorithm>
#include <chrono>

#include "base/errors.h"
#include "base/text_format.h"
#include "common/commands.h"
#include "common/packets/packet_kinds.h"
#include "worker/connection_jobs.h"
#include "worker/local_settings.h"
#include "worker/packet_task.h"
#include "worker/pending_renames.h"

namespace vtx::worker {
namespace {

constexpr int64_t kTimeRequestGapMs = 3000;
// ReconnectInterval clamps to these bounds on every use, because AcceptSettings stores the
// server's value as it came. A received 0 becomes 10 ms, so the loop cannot spin without a wait,
// and no wait is longer than one hour.
constexpr int32_t kReconnectLow = 10;
constexpr int32_t kReconnectHigh = 3600000;
constexpr int kEndWaitSteps = 1200;
constexpr int64_t kEndWaitStepMs = 100;
constexpr int64_t kRestoreWaitMinMs = 4000;

constexpr char kNoMemoryText[] = "Nie można odebrać pakietu o rozmiarze %D B. Brak pamięci.";
constexpr char kStreamErrorText[] = "Nie można odebrać pakietu o rozmiarze %D B. %S";
constexpr char kPacketSizeSuffix[] = "%S Rozmiar pakietu %D B. ";
constexpr char kClosedInsidePacketText[] = "Połączenie zostało zamknięte.";
constexpr char kSlowDiskText[] =
    "Wykryto znaczne spowolnienie szybkości zapisu danych na dysku. Sprawdź dysk i ustawienia "
    "monitora antywirusowego.";

// A packet the worker could not take in whole (no memory for it, or the stream broke inside
// it): the stream cannot be followed any more.
class EPacketLost : public EVTXBase {
 public:
  using EVTXBase::EVTXBase;
};

}  // namespace

// The order of the fields in the class matters here: PendingRenamesPath reads options_ and the
// writer's callback uses client_, so both must be declared before restore_writer_.
TClientTask::TClientTask(SessionOptions options, SessionServices services, TickSource ticks)
    : options_(std::move(options)),
      services_(std::move(services)),
      ini_(options_.ini_path),
      client_(std::move(ticks)),
      restore_writer_(PendingRenamesPath(), [this](int32_t level, const std::string& text) {
        client_.SendMessage(level, text);
      }) {}

// The jthread's own stop request would not end the loop, which watches stop_source_, so Stop has
// to come before Join.
TClientTask::~TClientTask() {
  Stop();
  Join();
}

void TClientTask::Start() {
  thread_ = std::jthread([this](std::stop_token) { Execute(stop_source_.get_token()); });
}

// The stop is requested before the disconnect, so a pass that fails because the line went down
// finds the request already set and does not sit out the reconnect wait. Calling it twice is
// harmless, and EndSession does call it again.
void TClientTask::Stop() {
  cancel_ = true;
  stop_source_.request_stop();
  client_.Disconnect();
}

void TClientTask::Join() {
  if (thread_.joinable()) thread_.join();
}

std::string TClientTask::FatalError() const {
  std::lock_guard guard(fatal_lock_);
  return fatal_error_;
}

bool TClientTask::Pause(int64_t ms) const {
  std::unique_lock guard(pause_lock_);
  return !pause_wake_.wait_for(guard, stop_source_.get_token(), std::chrono::milliseconds(ms),
                               [] { return false; });
}

int32_t TClientTask::JobSlot() const {
  std::lock_guard guard(slot_lock_);
  return job_slot_;
}

void TClientTask::SetJobSlot(int32_t value) {
  std::lock_guard guard(slot_lock_);
  job_slot_ = value;
}

// The caller has taken the slot only if the answer equals `expected`. With the slot at 5, a call
// with (10, 5) answers 5 and stores 10; a second such call answers 10 and changes nothing.
int32_t TClientTask::CompareSetJobSlot(int32_t value, int32_t expected) {
  std::lock_guard guard(slot_lock_);
  int32_t previous = job_slot_;
  if (previous == expected) job_slot_ = value;
  return previous;
}

TWorkerSettings TClientTask::Settings() const {
  std::lock_guard guard(settings_lock_);
  return settings_;
}

int32_t TClientTask::Priority() const {
  std::lock_guard guard(settings_lock_);
  return settings_.PRIORITY;
}

std::string TClientTask::CommandText() const {
  std::lock_guard guard(settings_lock_);
  return command_text_;
}

std::string TClientTask::CurrentTaskName() const {
  std::lock_guard guard(task_name_lock_);
  return current_task_name_;
}

void TClientTask::SetCurrentTaskName(std::string name) {
  std::lock_guard guard(task_name_lock_);
  current_task_name_ = std::move(name);
}

int32_t TClientTask::ReconnectInterval() const {
  return std::clamp(Settings().RECONNECTINTERVAL, kReconnectLow, kReconnectHigh);
}

void TClientTask::RequestServerTime() {
  if (JobSlot() == kJobSlotStarting || Terminated()) return;
  int64_t now = client_.Now();
  int64_t last = last_time_request_.load();
  // INT64_MIN means no request yet and is tested first, because subtracting it from the clock
  // would overflow.
  if (last != INT64_MIN && now - last < kTimeRequestGapMs) return;
  // Of two threads that read the same `last`, only one wins the exchange and starts a job.
  if (!last_time_request_.compare_exchange_strong(last, now)) return;
  StartJob(BuildServerTimeRequest());
}

void TClientTask::AcceptSettings(const TWorkerSettings& received) {
  std::string plain = DecryptCommandList(received.COMMANDS);
  bool changed;
  {
    std::lock_guard guard(settings_lock_);
    // Only the two values that go to the ini file count as a change. A packet that differs just in
    // SENDBUFFERSIZE takes effect at once but is not written, so the next start reads the ini
    // value again.
    changed = received.RECONNECTINTERVAL != settings_.RECONNECTINTERVAL || plain != command_text_;
    settings_ = received;
    command_text_ = plain;
  }
  client_.SetReadTimeout(received.READTIMEOUT);
  client_.SetSendBufferSize(received.SENDBUFFERSIZE);
  if (!changed) return;
  // The new settings already apply in memory, so a failed write is only a warning, and the
  // mappings are cleared all the same.
  try {
    StoreReceivedSettings(ini_, received.RECONNECTINTERVAL, received.COMMANDS);
  } catch (const std::exception& error) {
    const auto* os = dynamic_cast<const EOSError*>(&error);
    client_.SendMessage(kLevelWarning,
                        FormatText(kSettingsNotStoredText, {error.what(), os ? os->Error() : 0}));
  }
  mappings_.Clear();
}

std::shared_ptr<TPacketTask> TClientTask::StartJob(TKtPacket packet) {
  std::lock_guard guard(jobs_lock_);
  ReapJobs();
  auto job = std::make_shared<TPacketTask>(*this, std::move(packet));
  // The job enters the list before its thread starts, so JobCount and EndSession can see it from
  // its first moment.
  jobs_.push_back(job);
  job->Start();
  return job;
}

void TClientTask::WriteRestorePiece(const RestorePiece& piece) {
  std::lock_guard guard(file_write_lock_);
  restore_writer_.Write(piece);
}

// An ini path of "/a/b/w.ini" gives "/a/b/" plus the file name; a path without a slash gives the
// bare name, relative to the current folder.
std::string TClientTask::PendingRenamesPath() const {
  const std::string& ini = options_.ini_path;
  size_t slash = ini.rfind('/');
  return (slash == std::string::npos ? std::string() : ini.substr(0, slash + 1)) +
         kPendingRenamesFile;
}

// The caller must hold jobs_lock_; the mutex is not recursive, so taking it here would hang
// StartJob.
void TClientTask::ReapJobs() {
  jobs_.remove_if([](const std::shared_ptr<TPacketTask>& job) { return job->Finished(); });
}

// Finished jobs stay in the list until the next StartJob, so the list's size would count too many.
int TClientTask::JobCount() const {
  std::lock_guard guard(jobs_lock_);
  return static_cast<int>(
      std::count_if(jobs_.begin(), jobs_.end(), [](const auto& job) { return !job->Finished(); }));
}

void TClientTask::StartUp() {
  // Before anything else runs: the files restored beside a file in use take its place now.
  ApplyPendingRenames(PendingRenamesPath(), [this](int32_t level, const std::string& text) {
    if (services_.log) services_.log(level, text);
  });
  LocalSettings local = ReadLocalSettings(ini_, options_.computer_name);
  {
    std::lock_guard guard(settings_lock_);
    settings_ = local.block;
    command_text_ = DecryptCommandList(local.block.COMMANDS);
  }
  client_.SetAddress(local.host, local.port);
  client_.SetReadTimeout(local.block.READTIMEOUT);
  client_.SetSendBufferSize(local.block.SENDBUFFERSIZE);
  mappings_.Reset(local.mappings);
  station_name_ = local.station_name;
  max_packet_size_ = local.max_packet_size;
  try {
    // Built once and sent again on every reconnect. A failure here leaves StartUp as an exception,
    // and Execute then skips the loop.
    registration_ = BuildRegistration({station_name_, options_.version});
  } catch (const std::exception&) {
    throw EVTXBase("Nie można utworzyć pakietu QPICONNECT.");
  }
  StartJob(BuildSendNoop());
  StartJob(BuildRunOnStart(kGroupOnStart));
  SetJobSlot(kJobSlotIdle);
}

void TClientTask::ConnectAndRegister(std::stop_token stop) {
  {
    // The flag does not survive a reconnect: it stays 0 until the server sends settings again.
    std::lock_guard guard(settings_lock_);
    settings_.BACKUPONSHUTDOWN = 0;
  }
  {
    // The send lock covers both steps, so a job that sends under the same lock cannot get a packet
    // in ahead of the registration.
    std::lock_guard send(client_.SendLock());
    client_.Connect(stop);
    client_.SendPacketUnlocked(registration_);
  }
  if (!options_.service_mode) client_.SendMessage(kLevelWarning, kEmergencyModeText);
  RequestServerTime();
}

void TClientTask::Pass(std::stop_token stop) {
  // Cleared first, so a failure before a length is known does not report the size of the previous
  // packet.
  pass_length_ = 0;
  if (!client_.Connected()) ConnectAndRegister(stop);
  PacketReadResult read = client_.ReceivePacket(max_packet_size_);
  const int32_t total = read.total_length;
  pass_length_ = total;
  switch (read.status) {
    case PacketReadStatus::kOk:
      break;
    case PacketReadStatus::kTooSmall:
      // A length that is not even positive cannot start a packet at all.
      throw EVTXException(total <= 0 ? kLevelError : kLevelWarning, kDamagedPacketText);
    case PacketReadStatus::kTooLarge:
    case PacketReadStatus::kNoMemory:
      throw EPacketLost(FormatText(kNoMemoryText, {total}));
    case PacketReadStatus::kInvalid:
      throw EVTXException(kLevelWarning, kDamagedPacketText);
    case PacketReadStatus::kClosed:
      throw EPacketLost(FormatText(kStreamErrorText, {total, kClosedInsidePacketText}));
    case PacketReadStatus::kBroken:
      throw EPacketLost(FormatText(kStreamErrorText, {total, read.failure}));
  }
  const bool restore_data = read.packet.Kind() == qpiFile;
  const std::shared_ptr<TPacketTask> job = StartJob(std::move(read.packet));
  // The next packet is not read until this restore job finishes or the time runs out, which keeps
  // pieces from piling up ahead of a slow disk. A packet of 1000000 B gets 20000 ms; one of 100000
  // B would get 2000 and is raised to 4000. Running out of time only sends a warning.
  if (restore_data && !job->WaitFinished(std::max<int64_t>(kRestoreWaitMinMs, total / 50)))
    client_.SendMessage(kLevelWarning, kSlowDiskText);
}

void TClientTask::Execute(std::stop_token stop) {
  try {
    StartUp();
  } catch (const std::exception& error) {
    std::lock_guard guard(fatal_lock_);
    fatal_error_ = error.what();
  }
  while (!stop.stop_requested() && FatalError().empty()) {
    try {
      Pass(stop);
    } catch (const ENetworkError&) {
      if (!stop.stop_requested()) Pause(ReconnectInterval());
    } catch (const EPacketLost& error) {
      DropConnection(kLevelError, error.what());
    } catch (const EVTXException& error) {
      DropConnection(error.Code(), FormatText(kPacketSizeSuffix, {error.what(), pass_length_}));
    } catch (const std::exception& error) {
      std::lock_guard guard(fatal_lock_);
      fatal_error_ = error.what();
    }
  }
  EndSession();
}

// The stream cannot be followed: tell the server while the line may still carry it, and come
// back only after the reconnect interval, so that a server that keeps sending what the worker
// cannot take is not called again at once, over and over.
void TClientTask::DropConnection(int32_t level, const std::string& text) {
  client_.SendMessage(level, text);
  client_.Disconnect();
  Pause(ReconnectInterval());
}

void TClientTask::EndSession() {
  Stop();
  {
    std::lock_guard guard(jobs_lock_);
    for (auto& job : jobs_) job->RequestStop();
  }
  for (int step = 0; step < kEndWaitSteps && JobCount() > 0; ++step)
    std::this_thread::sleep_for(std::chrono::milliseconds(kEndWaitStepMs));
  std::list<std::shared_ptr<TPacketTask>> remaining;
  {
    std::lock_guard guard(jobs_lock_);
    // The list is emptied under the lock but destroyed outside it; a job that needs jobs_lock_
    // while it is being joined would otherwise never end.
    remaining.swap(jobs_);
  }
  remaining.clear();  // joins the job threads
  // Set before the callback, so a host woken by it already sees Ended() as true. The callback runs
  // on this thread and must not call Join.
  ended_ = true;
  if (options_.on_end) options_.on_end();
}

}  // namespace vtx::worker
