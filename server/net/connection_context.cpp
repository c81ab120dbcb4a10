#include "server/net/connection_context.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "base/date_time.h"
#include "base/text_format.h"
#include "common/packets/packet_kinds.h"
#include "server/catalog/station_name.h"
#include "server/net/net_errors.h"

namespace vtx {
namespace {

constexpr char kErrorLimitText[] =
    "Automatyczne zatrzymanie wątku obsługi połączenia ze względy na przekroczenie limitu "
    "błędów.";

// One row of Dispatch's table. A null handler means the kind is accepted without work of its own,
// yet it still reaches AfterHandler and so marks the peer as active.
struct BuiltInRoute {
  int32_t kind;
  void (TConnectionContext::*handler)(const TKtPacket&);
  const char* missing_peer_text;  // null: the connection must not have a peer yet
};

// A packet too large for the memory there is: the stream cannot be followed any more.
class EPacketNoMemory : public std::bad_alloc {
 public:
  explicit EPacketNoMemory(int32_t size)
      : text_(FormatText("Nie można odebrać pakietu o rozmiarze %D B. Brak pamięci.", {size})) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

constexpr char kReadTimeoutText[] =
    "Przekroczono czas oczekiwania na pakiet. Połączenie zostało zamknięte.";

// The connection's bytes for one packet, read within the time the peer is given: a whole
// packet's deadline (before registration) and a deadline between the bytes of a packet that
// has begun. Waiting for a packet to begin has no deadline of its own once the peer has
// registered; the peer registry's idle check takes care of those.
class DeadlineSource : public ByteSource {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineSource(TcpConnection& connection, std::optional<Clock::time_point> packet_deadline,
                 std::chrono::milliseconds gap)
      : connection_(connection), packet_deadline_(packet_deadline), gap_(gap) {}

  // A timeout is reported as 0 bytes, just like an ended stream, so timed_out_ is what lets
  // ReadChecked tell the two apart.
  size_t ReadSome(void* buffer, size_t size) override {
    if (!WaitForBytes()) {
      timed_out_ = true;
      return 0;
    }
    size_t got = connection_.ReadSome(buffer, size);
    if (got > 0) last_bytes_ = Clock::now();
    return got;
  }
  bool TimedOut() const { return timed_out_; }

 private:
  // With a packet deadline at 10 s, a gap of 60 s and bytes received at 2 s, the result is min(10
  // s, 62 s) = 10 s, so a slow trickle of bytes cannot extend the time before registration. Once
  // registered there is no packet deadline and the same bytes give 62 s.
  std::optional<Clock::time_point> Deadline() const {
    if (!last_bytes_) return packet_deadline_;
    Clock::time_point next_bytes = *last_bytes_ + gap_;
    return packet_deadline_ ? std::min(*packet_deadline_, next_bytes) : next_bytes;
  }

  // False when the deadline passed first. Closing the connection wakes the wait.
  bool WaitForBytes() const {
    const std::optional<Clock::time_point> deadline = Deadline();
    // Without a deadline the wait is left to the connection's own read.
    if (!deadline) return true;
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= *deadline) return false;
      // Rounded up, because 0.4 ms cut down to 0 ms would make this loop spin without waiting
      // until the deadline passes.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      if (connection_.WaitReadable(left)) return true;
    }
  }

  TcpConnection& connection_;
  const std::optional<Clock::time_point> packet_deadline_;
  const std::chrono::milliseconds gap_;
  std::optional<Clock::time_point> last_bytes_;
  bool timed_out_ = false;
};

std::string MissingPeer(const char* code) {
  return FormatText("Błąd wewnętrzny %S - [TCPExec] Pusty wskaźnik WP.", {code});
}

// Wall clock time, since the value is sent to the worker; the deadlines in this code use the
// steady clock, which clock changes do not move.
int64_t UnixNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

TConnectionContext::TConnectionContext(ConnectionServices& services,
                                       std::shared_ptr<TcpConnection> connection)
    : services_(services), connection_(std::move(connection)) {}

TConnectionContext::~TConnectionContext() = default;

// The second notification is posted after TearDown, so whoever reacts to it no longer finds this
// peer in the list.
void TConnectionContext::Run(std::stop_token stop) {
  services_.bus.Post(MakeNotification(kNotifyConnections));
  while (!stop.stop_requested() && !stop_requested_ && !connection_->Closed()) {
    if (!HandleNext(stop)) break;
  }
  connection_->Close();
  TearDown();
  services_.bus.Post(MakeNotification(kNotifyConnections));
}

// One packet and the answer to its failure; false when the loop must end.
bool TConnectionContext::HandleNext(std::stop_token stop) {
  // The order of the handlers matters: bad_alloc is also a std::exception, and caught there it
  // would be counted as an ordinary error and a registered connection would read on in a stream
  // whose packet was never taken.
  try {
    ReadAndDispatch(stop);
    return true;
  } catch (const EConnectionClosed&) {
    return false;
  } catch (const ESocketError&) {
    // Whatever the socket's error, the stream can no longer be followed.
    connection_->Close();
    return false;
  } catch (const EVTXPacketInvalid& e) {
    Log(e.Code(), e.what());
    connection_->Close();
    return false;
  } catch (const EVTXException& e) {
    // When this error reaches the limit, CountError has set the stop flag. Returning true is still
    // right, because Run tests the flag before the next packet.
    CountError();
    Log(e.Code(), e.what());
    return true;
  } catch (const std::bad_alloc& e) {
    Log(5000, dynamic_cast<const EPacketNoMemory*>(&e) ? e.what() : "Brak pamięci.");
    connection_->Close();
    return false;
  } catch (const std::exception& e) {
    CountError();
    Log(5000, e.what());
    // With a peer, a failed handler leaves the stream intact and the next packet can be read. This
    // is how a duplicate registration is survived, while a packet that needed a registered peer
    // ends the connection.
    if (peer_) return true;
    connection_->Close();
    return false;
  }
}

// Returns a complete packet or throws; no status leads back to the caller in another way. The size
// limit and the deadline are chosen anew for each packet, so the first packet after registration
// already gets the wider limits.
TKtPacket TConnectionContext::ReadChecked(std::stop_token stop) {
  const int32_t max_size = peer_ ? services_.max_packet_size
                                 : std::min(services_.max_packet_size, kMaxUnregisteredPacketSize);
  std::optional<Clock::time_point> packet_deadline;
  if (!peer_) packet_deadline = Clock::now() + services_.registration_timeout;
  DeadlineSource source(*connection_, packet_deadline, services_.packet_gap_timeout);
  PacketReadResult read = ReadPacket(source, max_size);
  // Tested before the status, which could only show that the bytes ended. The reason is logged
  // here because HandleNext ends the loop on EConnectionClosed without logging.
  if (source.TimedOut()) {
    Log(3000, kReadTimeoutText);
    throw EConnectionClosed();
  }
  int32_t total = read.total_length;
  switch (read.status) {
    case PacketReadStatus::kOk:
      services_.counter.Add(total, stop);
      return std::move(read.packet);
    case PacketReadStatus::kClosed:
    case PacketReadStatus::kBroken:
      throw EConnectionClosed();
    case PacketReadStatus::kNoMemory:
      throw EPacketNoMemory(total);
    case PacketReadStatus::kInvalid:
      services_.counter.Add(total, stop);
      break;
    case PacketReadStatus::kTooSmall:
      // Covers prefixes such as 0, 4 and -1, which do not even span the length field itself. A
      // total above 4 that is still too small gets the damaged packet text below.
      if (total <= 4) throw EVTXPacketInvalid(kServerPacketTooSmallText);
      break;
    case PacketReadStatus::kTooLarge:
      break;
  }
  throw EVTXPacketInvalid(FormatText(kServerDamagedPacketText, {total}));
}

// AfterHandler is skipped when Dispatch throws, so a failed packet neither adds bytes nor marks
// activity. The registration packet does both, as peer_ is set by then.
void TConnectionContext::ReadAndDispatch(std::stop_token stop) {
  TKtPacket packet = ReadChecked(stop);
  int32_t total = packet.TotalLength();
  Dispatch(packet);
  AfterHandler(total);
}

void TConnectionContext::Dispatch(const TKtPacket& packet) {
  // Searched before services_.routes, so a route added there for one of these kinds would never
  // run.
  static const BuiltInRoute kBuiltIn[] = {
      {qpiFatList, &TConnectionContext::OnFatList, "QPIFL01"},
      {qpiMessage, &TConnectionContext::OnMessage, "QPIM01"},
      {qpiTime, &TConnectionContext::OnTime, "QPIT01"},
      {qpiNOOP, nullptr, "QPINOOP01"},
      {qpiSETCONNECTION, &TConnectionContext::OnRegistration, nullptr},
      {qpiExecCommand, &TConnectionContext::OnCommandOutput, "QPIEC01"},
  };
  int32_t kind = packet.Kind();
  for (const BuiltInRoute& route : kBuiltIn) {
    if (route.kind != kind) continue;
    // The handlers use peer_ without testing it; this check is what keeps them from running
    // without one. A null text, as for registration, skips it.
    if (route.missing_peer_text && !peer_) throw EVTXBase(MissingPeer(route.missing_peer_text));
    if (route.handler) (this->*route.handler)(packet);
    return;
  }
  // An unknown kind raises EVTXPacketInvalid, which closes the connection even for a registered
  // peer.
  auto added = services_.routes.find(kind);
  if (added == services_.routes.end())
    throw EVTXPacketInvalid(FormatText(kServerUnknownKindText, {kind, packet.TotalLength()}));
  if (!added->second.missing_peer_text.empty() && !peer_)
    throw EVTXBase(added->second.missing_peer_text);
  added->second.handler(*this, packet);
}

void TConnectionContext::AfterHandler(int32_t total_length) {
  if (!peer_) return;
  // Counted before the activity mark, so whoever sees the activity also sees its bytes.
  if (services_.application_mode) peer_->AddBytesReceived(total_length);
  peer_->MarkActivity();
  RefreshThrottle();
}

// The first call sets the throttle at once; after that a changed limit takes effect with the first
// packet handled more than 10 s after the last refresh. A limit of 4000 becomes 4000 * 1024 =
// 4096000, computed in 64 bits so that large limits do not overflow.
void TConnectionContext::RefreshThrottle() {
  auto now = Clock::now();
  if (last_throttle_ && now - *last_throttle_ <= kThrottleRefresh) return;
  connection_->SetThrottle(int64_t{peer_->GetSpeedLimit()} * 1024);
  last_throttle_ = now;
}

void TConnectionContext::CountError() {
  if (!errors_.Count(Clock::now())) return;
  RequestStop();
  Log(5000, kErrorLimitText);
}

void TConnectionContext::Log(int32_t level, const std::string& text) {
  std::string name = peer_ ? peer_->Name() : connection_->PeerAddress();
  // Many connections from one address failing alike would otherwise write a row each.
  if (!peer_ && services_.repeated_logs &&
      !services_.repeated_logs->Admit(name, level, text, Clock::now()))
    return;
  // HandleNext logs from inside its catch blocks. An exception leaving here would pass through Run
  // and skip TearDown, so a failed write is only reported.
  try {
    if (peer_)
      peer_->Log(level, text);
    else
      services_.log_unregistered(name, level, text);
  } catch (const std::exception& e) {
    if (services_.report_lost_event) services_.report_lost_event(name, text, e.what());
  }
}

// Does nothing for a connection that never registered. A failure in Disconnected is caught so that
// the peer is still removed from the list.
void TConnectionContext::TearDown() {
  if (!peer_) return;
  peer_->EndListings();
  try {
    peer_->Disconnected();
  } catch (const std::exception& e) {
    if (services_.report_lost_event)
      services_.report_lost_event(peer_->Name(), "Rozłączenie.", e.what());
  }
  if (services_.connection_ended && !peer_->Replaced()) services_.connection_ended(*peer_);
  // Removed by pointer, not by name: after a reconnection the list holds a newer peer of the same
  // name, which must stay. Removal precedes the wait, so by then a lookup no longer finds this
  // peer.
  services_.peers.Remove(peer_.get());
  WaitUntilReleased(peer_);
  peer_.reset();
}

// ---- Handlers --------------------------------------------------------------------------

void TConnectionContext::OnRegistration(const TKtPacket& packet) {
  if (peer_)
    throw EVTXBase(
        "Błąd wewnętrzny QPISC01 - [TCPExec] Pusty wskaźnik WP - Zdublowane wywolanie "
        "połączenia.");
  Registration registration = ReadRegistration(packet);
  TWorkerPeer::Identity identity{
      .ip = CutCharacters(connection_->PeerAddress(), kMaxRegistrationText),
      .version = CutCharacters(registration.version, kMaxRegistrationText),
      .name = CutCharacters(registration.station_name, kMaxRegistrationText)};
  // Create throws for a refused station name. peer_ is then still empty, so HandleNext logs the
  // failure under the address and closes the connection.
  peer_ =
      TWorkerPeer::Create(services_.peers, std::move(identity), connection_, services_.catalogs);
  connection_->MarkRegistered();
  peer_->Log(2000, "Nawiązano połączenie.");
  peer_->SetState(psIdle);
  if (services_.offer_upgrade && services_.offer_upgrade(*this, *peer_)) return;
  // The settings go out before the time; a client may rely on that order.
  SendSettings();
  if (peer_->GetTimeSync()) SendTime();
}

void TConnectionContext::SendSettings() {
  try {
    peer_->Send(BuildSettings(peer_->GetWorkerSettings()));
  } catch (const EConnectionClosed&) {
    throw;
  } catch (const std::exception& e) {
    throw EVTXException(
        3000, std::string("Nie można przesłać ustawień do stacji roboczej. Powód: ") + e.what());
  }
}

void TConnectionContext::SendTime() {
  try {
    peer_->Send(BuildTimeAnswer(UnixToSystemTime(UnixNowMs())));
  } catch (const EConnectionClosed&) {
    throw;
  } catch (const std::exception& e) {
    throw EVTXException(3000, std::string("Błąd synchronizacji czasu. Powód: ") + e.what());
  }
}

void TConnectionContext::OnMessage(const TKtPacket& packet) {
  WorkerMessage message = ReadWorkerMessage(packet);
  int32_t kind = peer_->GetState() == psBackup ? kLogKindBackupMessage : kLogKindSystem;
  if (peer_->NoteBackupMessage(message.text)) peer_->Log(message.level, message.text, 0, kind);
}

// With synchronisation off the request gets no answer at all. The event is logged here and not in
// SendTime, so the time sent at registration leaves no such line.
void TConnectionContext::OnTime(const TKtPacket&) {
  if (!peer_->GetTimeSync()) return;
  SendTime();
  peer_->Log(2000, "Synchronizacja czasu.");
}

void TConnectionContext::OnFatList(const TKtPacket& packet) {
  FatListAnswer answer = ReadFatListAnswer(packet);
  // The span points into answer, which ends with this method.
  peer_->StoreListing(
      {reinterpret_cast<const uint8_t*>(answer.listing.data()), answer.listing.size()});
}

void TConnectionContext::OnCommandOutput(const TKtPacket& packet) {
  std::string chunk = ReadExecCommand(packet);
  if (chunk.empty()) return;
  // Output with no response window to go to is dropped.
  Notification output = PeerNotification(kNotifyCommandOutput, 0, peer_->Name(), peer_->Id());
  output.param2 = static_cast<int64_t>(chunk.size());
  output.data.assign(chunk.begin(), chunk.end());
  services_.bus.PostTo(ResponseWindowKey(peer_->Name()), std::move(output));
}

std::function<void(const std::shared_ptr<TcpConnection>&, std::stop_token)> ConnectionHandler(
    ConnectionServices& services) {
  // services is held by reference: it must outlive every connection, and a change to it is seen by
  // connections already set up with this handler.
  return [&services](const std::shared_ptr<TcpConnection>& connection, std::stop_token stop) {
    TConnectionContext context(services, connection);
    context.Run(stop);
  };
}

}  // namespace vtx
