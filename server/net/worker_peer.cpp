#include "server/net/worker_peer.h"

#include <algorithm>

#include "base/comma_text.h"
#include "base/strings.h"
#include "common/packets/packet_kinds.h"
#include "common/packets/packet_stream.h"
#include "server/catalog/station_name.h"
#include "server/model/task_names.h"
#include "server/net/interruptible_sleep.h"
#include "server/net/net_errors.h"
#include "server/net/speed_limit.h"

namespace vtx {
namespace {

// Each peer takes the next number, so notifications can tell two connections of the same station
// apart.
std::atomic<uint64_t> next_peer_id{1};

// Lets SendPacket write into a connection. It reports the full size each time, so a failed write
// is noticed only if Write throws.
class ConnectionSink : public ByteSink {
 public:
  explicit ConnectionSink(IPeerConnection& connection) : connection_(connection) {}
  size_t WriteSome(const void* data, size_t size) override {
    connection_.Write({static_cast<const uint8_t*>(data), size});
    return size;
  }

 private:
  IPeerConnection& connection_;
};

// Accepts CR LF, a lone CR or a lone LF as a line end. Empty lines are kept, but a break at the
// very end adds no extra one: "a", CR LF, "b", LF gives two lines.
std::vector<std::string> ListingLines(const std::vector<uint8_t>& listing) {
  std::vector<std::string> lines;
  std::string_view text(reinterpret_cast<const char*>(listing.data()), listing.size());
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      lines.emplace_back(text);
      break;
    }
    lines.emplace_back(text.substr(0, end));
    // A CR LF pair is skipped as one break; taken singly it would produce an empty line between
    // every two.
    size_t skip = text.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    text.remove_prefix(end + skip);
  }
  return lines;
}

}  // namespace

// ---- TWorkerPeer -----------------------------------------------------------------------

TWorkerPeer::TWorkerPeer(Identity identity, std::shared_ptr<IPeerConnection> connection)
    : identity_(std::move(identity)),
      id_(next_peer_id.fetch_add(1)),
      connection_(std::move(connection)) {}

TWorkerPeer::~TWorkerPeer() = default;

// The peer enters the list as the last step. A bad identity, a null connection or a catalog
// failure throws before that, so an existing peer of the same station is not replaced by one that
// could not start.
std::shared_ptr<TWorkerPeer> TWorkerPeer::Create(TWorkerPeerList& list, Identity identity,
                                                 std::shared_ptr<IPeerConnection> connection,
                                                 const StationCatalogFactory& catalogs) {
  CheckPeerIdentity(identity.ip, identity.name);
  if (!connection) throw EVTXBase("Błąd wewnętrzny WPC04 - Brak wątku obsługi połączenia.");
  std::shared_ptr<TWorkerPeer> peer(new TWorkerPeer(std::move(identity), std::move(connection)));
  peer->bus_ = list.Bus();
  peer->PrepareCatalog(catalogs);
  list.Add(peer);
  return peer;
}

// Selects the station, adding it first when the catalog does not know it. The state is set without
// the lock, since no other thread can reach the peer before it is listed.
void TWorkerPeer::PrepareCatalog(const StationCatalogFactory& catalogs) {
  catalog_ = catalogs();
  if (!catalog_->SelectStation(Name())) {
    catalog_->AddStation(Name());
    if (!catalog_->SelectStation(Name()))
      throw EVTXBase("Błąd wewnętrzny WPC05 - Nie można dopisać stacji roboczej do bazy danych.");
  }
  if (!catalog_->Active()) state_ = psInactive;
}

void TWorkerPeer::Send(TKtPacket packet) {
  if (packet.Absent())
    throw EVTXBase("Błąd wewnętrzny WPS01 - Nie można wysłać pakietu o wartości zero.");
  // Held for the whole packet, so that packets sent by different threads do not mix on the
  // connection. GetState and the other users of this lock wait meanwhile.
  std::lock_guard guard(lock_);
  ConnectionSink sink(*connection_);
  // A reported buffer size of zero is raised to 1, so the chunk size passed on is not zero.
  SendPacket(sink, packet, std::max<size_t>(connection_->SendBufferSize(), 1));
}

uint8_t TWorkerPeer::ChangeStateLocked(uint8_t state) {
  if (state_ == psInactive) return state_;
  if (state == psIdle) {
    task_name_.clear();
    state_ = psIdle;
  } else if (state == psPreparing || state == psBackup || state == psUpgrade) {
    if (state_ == psPreparing && state == psPreparing)
      throw EVTXWorkerPeer(2000, "Poprzednie zadanie w toku. Bieżące zadanie zostało odrzucone.");
    if (state_ == psBackup)
      throw EVTXWorkerPeer(3000, "Poprzednie zadanie w toku. Bieżące zadanie zostało odrzucone.");
    if (state_ == psNotConnected) throw EVTXBase("Błąd wewnętrzny WPSS01 - BRAK POŁĄCZENIA.");
    if (state == psBackup) progress_ = {Clock::now(), {}, std::nullopt};
    state_ = state;
  }
  return state_;
}

// A refused change throws before the notification. An ignored one still notifies, with the state
// that remained.
void TWorkerPeer::SetState(uint8_t state) {
  uint8_t now;
  {
    std::lock_guard guard(lock_);
    now = ChangeStateLocked(state);
  }
  NotifyStateChange(now);
}

// Checks for psIdle and takes the peer under one lock, so two tasks cannot both reserve it. A busy
// peer gives false instead of the exception SetState may raise.
bool TWorkerPeer::TryReserve(const std::string& task) {
  {
    std::lock_guard guard(lock_);
    if (state_ != psIdle) return false;
    state_ = psPreparing;
    task_name_ = task;
  }
  NotifyStateChange(psPreparing);
  return true;
}

void TWorkerPeer::NotifyStateChange(uint8_t now) {
  StateCallback callback;
  {
    std::lock_guard guard(caption_lock_);
    // Copied under the lock and called outside it, so the callback can read the caption or set
    // another callback without blocking on this lock.
    callback = on_state_change_;
  }
  if (callback) callback(*this, now);
}

uint8_t TWorkerPeer::GetState() const {
  std::lock_guard guard(lock_);
  return state_;
}

std::string TWorkerPeer::TaskName() const {
  std::lock_guard guard(lock_);
  // A name set while no work is going on is not reported.
  bool working = state_ == psPreparing || state_ == psBackup || state_ == psUpgrade;
  return working ? task_name_ : std::string();
}

void TWorkerPeer::SetTaskName(std::string name) {
  std::lock_guard guard(lock_);
  task_name_ = std::move(name);
}

bool TWorkerPeer::NoteBackupMessage(std::string_view text, Clock::time_point now) {
  if (!text.starts_with(kProgressLinePrefix)) return true;
  std::lock_guard guard(lock_);
  if (state_ != psBackup) return true;
  progress_.line = text;
  const bool last = text.substr(kProgressLinePrefix.size()).starts_with("100");
  if (!last && progress_.logged && now - *progress_.logged < kProgressLogGap) return false;
  progress_.logged = now;
  return true;
}

std::optional<TWorkerPeer::BackupProgress> TWorkerPeer::Progress() const {
  std::lock_guard guard(lock_);
  if (state_ != psBackup) return std::nullopt;
  return progress_;
}

// Guards the catalog calls below, which must come from the thread that reads this connection.
void TWorkerPeer::RequireConnectionThread(std::string_view failure) const {
  if (std::this_thread::get_id() != connection_->ReaderThread())
    throw EVTXBase(std::string(failure));
}

void TWorkerPeer::LogWithTask(const std::string& task_name, int32_t level, const std::string& text,
                              int32_t extra, int32_t kind) {
  RequireConnectionThread(
      "Błąd wewnętrzny WPL01 - Niewłaściwe wykorzystanie metody Log - zły wątek.");
  // The catalog is written first; if that throws, the caption keeps the previous message.
  catalog_->Log(level, text, task_name, extra, kind);
  SetCaption(text, level);
}

void TWorkerPeer::Log(int32_t level, const std::string& text, int32_t extra, int32_t kind) {
  LogWithTask(TaskName(), level, text, extra, kind);
}

void TWorkerPeer::LogFmt(int32_t level, std::string_view pattern,
                         std::initializer_list<FormatArg> args, int32_t extra, int32_t kind) {
  Log(level, FormatText(pattern, args), extra, kind);
}

bool TWorkerPeer::GetTimeSync() {
  RequireConnectionThread(
      "Błąd wewnętrzny WPGTS01 - Niewłaściwe wykorzystanie metody GetTimeSync - zły wątek.");
  return catalog_->TimeSync();
}

TWorkerSettings TWorkerPeer::GetWorkerSettings() {
  RequireConnectionThread(
      "Błąd wewnętrzny WPGWS01 - Niewłaściwe wykorzystanie metody GetWorkerSettings - zły "
      "wątek.");
  return catalog_->WorkerSettings();
}

bool TWorkerPeer::GetNetworkWarnings() {
  RequireConnectionThread(
      "Błąd wewnętrzny WPGNW01 - Niewłaściwe wykorzystanie metody GetNetworkWarnings - zły "
      "wątek.");
  return catalog_->NetworkWarnings();
}

int32_t TWorkerPeer::GetSpeedLimit() {
  RequireConnectionThread(
      "Błąd wewnętrzny WPGSL01 - Niewłaściwe wykorzystanie metody GetSpeedLimit - zły wątek.");
  // Worked out for the moment of the call, so a value kept for long may no longer apply.
  return SpeedLimitAt(catalog_->SpeedLimit(), Now());
}

// When sending throws, the connection is not closed, even if disconnect was asked for.
void TWorkerPeer::Cancel(bool disconnect) {
  Send(BuildCancel());
  if (disconnect) CloseConnection();
}

// Takes no lock of the peer, so it can be called while another thread is inside Send.
void TWorkerPeer::CloseConnection() noexcept {
  connection_->Close();
}

void TWorkerPeer::SetListingWindow(std::string window) {
  std::lock_guard guard(lock_);
  listing_window_ = std::move(window);
}

// Sends a listing to one of three places: a late answer is dropped, the first answer during a
// request's turn goes to the thread waiting for it, and anything else is stored for the window
// that asked. The two locks are taken one after the other, not nested.
void TWorkerPeer::StoreListing(std::span<const uint8_t> bytes) {
  {
    std::lock_guard guard(listing_request_lock_);
    if (listing_turn_ == 0 && late_listing_until_) {
      late_listing_until_.reset();  // the answer of a request that gave up: nobody's now
      listing_wake_.notify_all();
      return;
    }
    if (listing_turn_ != 0 && !listing_answer_) {
      listing_answer_.emplace(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      listing_wake_.notify_all();
      return;
    }
  }
  std::string window;
  {
    std::lock_guard guard(lock_);
    listing_.assign(bytes.begin(), bytes.end());
    window = listing_window_;
  }
  // Without a window the listing stays stored until TakeListing, but nobody is told.
  if (window.empty() || !bus_) return;
  bus_->PostTo(window, PeerNotification(kNotifyListing, 0, Name(), Id()));
}

// Also forgets the window, so a later listing is not announced until SetListingWindow is called
// again.
std::string TWorkerPeer::TakeListing() {
  std::lock_guard guard(lock_);
  std::string text = WriteCommaText(ListingLines(listing_));
  listing_.clear();
  listing_window_.clear();
  return text;
}

// Waits for the right to ask for a listing and returns a tag, or nothing on the deadline, a stop
// request or ended listings. One request has the turn at a time. The caller must pass the tag to
// AwaitListing, which gives the turn back.
std::optional<uint64_t> TWorkerPeer::BeginListing(Clock::time_point deadline,
                                                  std::stop_token stop) {
  std::unique_lock guard(listing_request_lock_);
  // True when waiting is over, which includes ended listings. It also clears a grace period that
  // has run out, so it changes state and needs the lock.
  auto free = [this] {
    if (late_listing_until_ && Clock::now() >= *late_listing_until_) late_listing_until_.reset();
    return listings_ended_ || (listing_turn_ == 0 && !late_listing_until_);
  };
  // A late answer is waited for in short steps, since nothing wakes us when its grace ends.
  while (!free()) {
    Clock::time_point step = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
    listing_wake_.wait_until(guard, stop, step, free);
    if (stop.stop_requested() || Clock::now() >= deadline) break;
  }
  // Checked once more after the loop, so a turn that became free right at the deadline is still
  // taken.
  if (!free()) return std::nullopt;
  if (listings_ended_) return std::nullopt;
  // Zero means that nobody has the turn.
  listing_turn_ = next_listing_tag_++;
  listing_answer_.reset();
  return listing_turn_;
}

std::optional<std::string> TWorkerPeer::AwaitListing(uint64_t tag, Clock::time_point deadline,
                                                     std::stop_token stop) {
  std::unique_lock guard(listing_request_lock_);
  // A tag that is no longer current leaves the running request untouched.
  if (listing_turn_ != tag) return std::nullopt;
  // Ends on an answer, ended listings, a stop request or the deadline; what counts afterwards is
  // whether an answer is there.
  listing_wake_.wait_until(guard, stop, deadline,
                           [this] { return listings_ended_ || listing_answer_.has_value(); });
  std::optional<std::string> answer = std::move(listing_answer_);
  // A moved-from optional still holds a value, so it has to be emptied explicitly.
  listing_answer_.reset();
  listing_turn_ = 0;
  // The worker may still reply to the request that gave up. During the grace period StoreListing
  // drops that reply and BeginListing holds back new requests, which could otherwise take it for
  // their own answer.
  if (!answer && !listings_ended_) late_listing_until_ = Clock::now() + kLateListingGrace;
  listing_wake_.notify_all();
  return answer;
}

// Nothing here reverses this: waiting requests wake up, and later ones get nothing. An answer that
// had already arrived is still handed over by AwaitListing.
void TWorkerPeer::EndListings() noexcept {
  std::lock_guard guard(listing_request_lock_);
  listings_ended_ = true;
  listing_wake_.notify_all();
}

// Writes the closing log entries on the reader thread, as Log requires. A replaced peer mentions
// the new connection only if network warnings are on, and it leaves out the plain disconnection
// note.
void TWorkerPeer::Disconnected() {
  if (Replaced() && GetNetworkWarnings())
    Log(3000, "Nastąpiło ponowne połączenie. Aktualne połączenie zostaje przerwane.");
  uint8_t state = GetState();
  if (state == psUpgrade)
    Log(2000,
        "Nastąpi rozłączenie z powodu konieczności ponownego uruchomienia programu VTX "
        "Worker...");
  else if (state == psPreparing || state == psBackup)
    Log(3000, "Operacja przerwana z powodu zakończenia połączenia.");
  // Cleared after the messages about the interrupted work, which carry the task name, and before
  // the disconnection note, which should have none.
  SetTaskName({});
  if (!Replaced()) Log(2000, "Rozłączenie.");
}

void TWorkerPeer::MarkActivityAt(Clock::time_point when) {
  // Zero is kept for "no activity yet", so a real time is stored as at least 1.
  last_activity_ns_.store(
      std::max<int64_t>(1, when.time_since_epoch() / std::chrono::nanoseconds(1)));
  last_activity_time_.store(Now());
}

std::optional<TWorkerPeer::Clock::time_point> TWorkerPeer::LastActivityTick() const {
  int64_t ns = last_activity_ns_.load();
  if (ns == 0) return std::nullopt;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

TDateTime TWorkerPeer::LastActivity() const {
  return last_activity_time_.load();
}

std::string TWorkerPeer::Caption() const {
  std::lock_guard guard(caption_lock_);
  return caption_;
}

int32_t TWorkerPeer::LastLevel() const {
  std::lock_guard guard(caption_lock_);
  return last_level_;
}

void TWorkerPeer::SetCaption(const std::string& text, int32_t level) {
  std::lock_guard guard(caption_lock_);
  caption_ = text;
  last_level_ = level;
}

void TWorkerPeer::SetOnStateChange(StateCallback callback) {
  std::lock_guard guard(caption_lock_);
  on_state_change_ = std::move(callback);
}

// ---- TWorkerPeerList -------------------------------------------------------------------

TWorkerPeerList::TWorkerPeerList(NotificationBus* bus) : bus_(bus) {}

// The watchdog thread uses the list, so it must end before the members are destroyed.
TWorkerPeerList::~TWorkerPeerList() {
  StopWatchdog();
}

// Adds a peer, or puts it in the place of one with the same station name. Adding the very same
// peer twice is an error.
void TWorkerPeerList::Add(const WorkerPeerRef& peer) {
  WorkerPeerRef replaced;
  {
    std::lock_guard guard(lock_);
    if (std::find(peers_.begin(), peers_.end(), peer) != peers_.end())
      throw EVTXBase(
          "Błąd wewnętrzny WPLA01 - Podwójne dodanie tego samego wskaźnika do WorkerPeerList.");
    auto same = std::find_if(peers_.begin(), peers_.end(), [&](const WorkerPeerRef& p) {
      return SameName(p->Name(), peer->Name());
    });
    if (same != peers_.end()) {
      // This reference keeps the old peer alive for the notification after the lock is released.
      // It is marked before closing, so that its own thread finds the mark when it handles the
      // disconnection.
      replaced = *same;
      replaced->MarkReplaced();
      replaced->CloseConnection();
      *same = peer;
    } else {
      peers_.push_back(peer);
    }
  }
  // The replaced peer's own removal later finds it gone from the list: its leaving is told
  // here, or the views would keep it among the connected workers.
  if (replaced) NotifyState(*replaced, psNotConnected);
  // The callback holds a plain pointer to the list, so the list must outlive the peer's state
  // changes.
  peer->SetOnStateChange([this](TWorkerPeer& p, uint8_t state) { NotifyState(p, state); });
}

void TWorkerPeerList::NotifyState(TWorkerPeer& peer, uint8_t state) const {
  if (!bus_) return;
  bus_->Post(PeerNotification(kNotifyPeerState, state, peer.Name(), peer.Id()));
}

// Looks for the object and not the station name, so the late removal of a replaced peer does not
// take out its successor.
void TWorkerPeerList::Remove(const TWorkerPeer* peer) {
  WorkerPeerRef removed;
  {
    std::lock_guard guard(lock_);
    auto it = std::find_if(peers_.begin(), peers_.end(),
                           [peer](const WorkerPeerRef& p) { return p.get() == peer; });
    if (it == peers_.end()) return;
    // Moved out first, so the peer remains valid for the notification and is not destroyed under
    // the list's lock.
    removed = std::move(*it);
    peers_.erase(it);
  }
  NotifyState(*removed, psNotConnected);
}

// The returned reference keeps the peer alive, though its connection may close or it may leave the
// list right afterwards.
WorkerPeerRef TWorkerPeerList::Find(std::string_view name) const {
  std::lock_guard guard(lock_);
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [name](const WorkerPeerRef& p) { return SameName(p->Name(), name); });
  return it == peers_.end() ? nullptr : *it;
}

WorkerPeerRef TWorkerPeerList::Get(std::string_view name) const {
  WorkerPeerRef peer = Find(name);
  if (!peer)
    throw EWPLPeerNotExists(FormatText("Stacja robocza \"%S\" nie jest połączona.", {name}));
  return peer;
}

bool TWorkerPeerList::IsConnected(std::string_view name) const {
  return Find(name) != nullptr;
}

uint8_t TWorkerPeerList::StateOf(std::string_view name) const {
  WorkerPeerRef peer = Find(name);
  return peer ? peer->GetState() : uint8_t{psNotConnected};
}

// Appends to what names already holds and returns the number of peers, which differs from
// names.size() if it was not empty.
size_t TWorkerPeerList::Names(std::vector<std::string>& names) const {
  std::lock_guard guard(lock_);
  for (const auto& p : peers_) names.push_back(p->Name());
  return peers_.size();
}

size_t TWorkerPeerList::Count() const {
  std::lock_guard guard(lock_);
  return peers_.size();
}

// Each copied reference keeps its peer alive, so a snapshot held for long also prolongs
// WaitUntilReleased.
std::vector<WorkerPeerRef> TWorkerPeerList::Snapshot() const {
  std::lock_guard guard(lock_);
  return peers_;
}

// Closes connections that have been quiet for longer than silence and returns how many. The peers
// stay in the list until Remove is called for them.
size_t TWorkerPeerList::CloseSilent(TWorkerPeer::Clock::time_point now,
                                    std::chrono::milliseconds silence) {
  size_t closed = 0;
  std::lock_guard guard(lock_);
  for (const auto& p : peers_) {
    auto last = p->LastActivityTick();
    // Spared are peers with no recorded activity, busy ones, and those exactly at the bound: with
    // 60 s of silence allowed, 60 s passes and 61 s does not.
    if (!last || now - *last <= silence || p->Busy()) continue;
    p->CloseConnection();
    ++closed;
  }
  return closed;
}

void TWorkerPeerList::StartWatchdog(WatchdogTiming timing) {
  // Ends an earlier watchdog, so that two do not run together. The new one makes its first check
  // after a full period.
  StopWatchdog();
  watchdog_ = std::jthread([this, timing](std::stop_token stop) {
    while (SleepFor(timing.period, stop)) CloseSilent(TWorkerPeer::Clock::now(), timing.silence);
  });
}

void TWorkerPeerList::StopWatchdog() {
  // Makes the call harmless when no watchdog was started or it was already stopped.
  if (!watchdog_.joinable()) return;
  watchdog_.request_stop();
  watchdog_.join();
}

// Returns false when the station is not connected, and true once the settings or the cancellation
// were sent.
bool PushStationSettings(TWorkerPeerList& peers, std::string_view station, bool active,
                         const TWorkerSettings& settings) {
  WorkerPeerRef peer = peers.Find(station);
  if (!peer) return false;
  // A peer fixes its activity when it is created, so a mismatch is settled by disconnecting it. An
  // active station with an inactive peer gives true == true and is cancelled; an active one with a
  // working peer gives true == false and gets the settings.
  bool inactive_peer = peer->GetState() == psInactive;
  if (active == inactive_peer)
    peer->Cancel(true);
  else
    peer->Send(BuildSettings(settings));
  return true;
}

// Polls every 50 ms until the caller's reference is the last one, so the caller must not keep a
// second copy or the wait would not end. It should run on the connection's reader thread, since
// Log throws elsewhere and the note would be lost.
void WaitUntilReleased(const WorkerPeerRef& peer, std::chrono::milliseconds report_every) {
  auto since = std::chrono::steady_clock::now();
  while (peer.use_count() > 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() - since < report_every) continue;
    // Restarting the interval repeats the note once per report_every instead of at every poll.
    since = std::chrono::steady_clock::now();
    try {
      peer->Log(5000, "Czas oczekiwania na zamknięcie połączenia został przekroczony.");
    } catch (const std::exception&) {
      // The wait goes on whether or not the note could be written.
    }
  }
}

}  // namespace vtx
