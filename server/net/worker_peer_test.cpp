#include "server/net/worker_peer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "common/packets/packet_kinds.h"
#include "common/packets/packet_stream.h"
#include "server/net/net_errors.h"
#include "server/net/net_test_support.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;
using testing::FakeCatalogStore;
using testing::RecordingConnection;

class WorkerPeerTest : public ::testing::Test {
 protected:
  // Leaves the peer registered under `name`, so a caller may drop the result and the registry
  // still keeps the peer alive. Registering the same name again replaces the earlier peer.
  std::shared_ptr<TWorkerPeer> Register(const std::string& name,
                                        std::shared_ptr<RecordingConnection> connection = nullptr) {
    if (!connection) connection = std::make_shared<RecordingConnection>();
    // The position in `connections_` follows the order of the Register calls; tests rely on it
    // when they look at connections_[0] and its successors.
    connections_.push_back(connection);
    return TWorkerPeer::Create(peers_, {"10.0.0.7", "1.2.3.4", name}, connection,
                               testing::FakeCatalogs(store_));
  }

  FakeCatalogStore store_;
  // Declared before `peers_`, which keeps a pointer to it, so that the bus is destroyed after the
  // registry.
  NotificationBus bus_;
  std::unique_ptr<Subscription> main_ = bus_.Subscribe();
  TWorkerPeerList peers_{&bus_};
  std::vector<std::shared_ptr<RecordingConnection>> connections_;
};

TEST_F(WorkerPeerTest, RegistrationAddsAMissingStationRow) {
  // The store must start without the row, or the check after registration would prove nothing.
  EXPECT_FALSE(store_.HasStation("PC1"));
  auto peer = Register("PC1");
  EXPECT_TRUE(store_.HasStation("PC1"));
  EXPECT_EQ(peer->GetState(), psNotConnected);
  EXPECT_TRUE(peers_.IsConnected("pc1"));
  EXPECT_EQ(peers_.Get("Pc1"), peer);
}

// Brings a fresh peer into `state` the way the server does.
void Reach(TWorkerPeer& peer, uint8_t state) {
  // A fresh peer is already in this state.
  if (state == psNotConnected) return;
  peer.SetState(psIdle);
  // Backup is entered through preparing: for state 3 the calls are 1, 2, 3, while an upgrade goes
  // 1, 4.
  if (state == psBackup) peer.SetState(psPreparing);
  if (state != psIdle) peer.SetState(state);
}

TEST_F(WorkerPeerTest, StateChanges) {
  struct Case {
    uint8_t from;
    uint8_t to;
    int32_t refused_code;  // 0: accepted, -1: refused without a code
    // The state expected once the call has returned or thrown. For a refusal it equals `from`; the
    // unknown value 9 is not refused, yet the peer is idle afterwards.
    uint8_t after;
  } cases[] = {
      {psIdle, psPreparing, 0, psPreparing},
      {psPreparing, psPreparing, 2000, psPreparing},
      {psPreparing, psBackup, 0, psBackup},
      {psBackup, psPreparing, 3000, psBackup},
      {psBackup, psUpgrade, 3000, psBackup},
      {psIdle, psUpgrade, 0, psUpgrade},
      {psUpgrade, psIdle, 0, psIdle},
      {psNotConnected, psPreparing, -1, psNotConnected},
      {psIdle, 9, 0, psIdle},
  };
  for (const Case& c : cases) {
    auto peer = Register("PC-STATE");
    Reach(*peer, c.from);
    ASSERT_EQ(peer->GetState(), c.from);
    if (c.refused_code > 0) {
      try {
        peer->SetState(c.to);
        // Does not end the test, so the remaining cases still run.
        ADD_FAILURE() << int(c.from) << "->" << int(c.to);
      } catch (const EVTXWorkerPeer& e) {
        EXPECT_EQ(e.Code(), c.refused_code);
        EXPECT_STREQ(e.what(), "Poprzednie zadanie w toku. Bieżące zadanie zostało odrzucone.");
      }
    } else if (c.refused_code < 0) {
      EXPECT_THROW(peer->SetState(c.to), EVTXBase);
    } else {
      peer->SetState(c.to);
    }
    EXPECT_EQ(peer->GetState(), c.after) << int(c.from) << "->" << int(c.to);
    // Frees the name, so that the next case registers a fresh peer rather than replacing this one.
    peers_.Remove(peer.get());
  }
}

TEST_F(WorkerPeerTest, OnlyAnIdlePeerCanBeReserved) {
  struct Case {
    uint8_t from;
    bool reserved;
  } cases[] = {
      {psIdle, true},     {psPreparing, false},    {psBackup, false},
      {psUpgrade, false}, {psNotConnected, false},
  };
  for (const Case& c : cases) {
    auto peer = Register("PC-RESERVE");
    Reach(*peer, c.from);
    EXPECT_EQ(peer->TryReserve("CODZIENNE"), c.reserved) << int(c.from);
    EXPECT_EQ(peer->GetState(), c.reserved ? uint8_t{psPreparing} : c.from) << int(c.from);
    // The case that starts in state 2 matters most here: a name would be visible in that state, so
    // the empty text shows that a refused reservation stored nothing.
    EXPECT_EQ(peer->TaskName(), c.reserved ? "CODZIENNE" : "") << int(c.from);
    peers_.Remove(peer.get());
  }
}

TEST_F(WorkerPeerTest, AnInactiveStationStaysInactiveWhateverIsAsked) {
  TSettings inactive;
  inactive.Active = false;
  // The row must exist before registration; otherwise registering would add one of its own.
  store_.AddStation("OFF", inactive);
  auto peer = Register("OFF");
  for (uint8_t state : {psIdle, psPreparing, psBackup, psUpgrade}) {
    peer->SetState(state);
    EXPECT_EQ(peer->GetState(), psInactive);
  }
}

TEST_F(WorkerPeerTest, TaskNameShowsOnlyWhileWorking) {
  auto peer = Register("PC1");
  peer->SetState(psIdle);
  peer->SetTaskName("DAILY");
  // The name is kept but hidden while the peer is idle; the next change to preparing brings it to
  // light.
  EXPECT_EQ(peer->TaskName(), "");
  peer->SetState(psPreparing);
  EXPECT_EQ(peer->TaskName(), "DAILY");
  peer->SetState(psIdle);
  peer->SetState(psPreparing);
  EXPECT_EQ(peer->TaskName(), "");  // idle cleared it
}

TEST_F(WorkerPeerTest, TheLogKeepsTheFirstProgressLineOneInTenSecondsAndTheLast) {
  auto peer = Register("PC1");
  peer->SetState(psIdle);
  ASSERT_TRUE(peer->TryReserve("DAILY"));
  peer->SetState(psBackup);
  const auto start = TWorkerPeer::Clock::now();
  struct Case {
    int at_seconds;
    std::string text;
    bool logged;
  };
  const std::vector<Case> cases = {
      {0, "Archiwizacja w toku...wykonano 0.00 % zadania", true},
      {1, "Archiwizacja w toku...wykonano 10.00 % zadania", false},
      {5, "Nie można otworzyć pliku /a", true},
      {9, "Archiwizacja w toku...wykonano 40.00 % zadania", false},
      {10, "Archiwizacja w toku...wykonano 45.00 % zadania (duzy.bin 50.00 %)", true},
      {11, "Archiwizacja w toku...wykonano 90.00 % zadania", false},
      {12, "Archiwizacja w toku...wykonano 100.00 % zadania", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(peer->NoteBackupMessage(c.text, start + std::chrono::seconds(c.at_seconds)), c.logged)
        << c.at_seconds << " s: " << c.text;
  EXPECT_EQ(peer->Progress()->line, "Archiwizacja w toku...wykonano 100.00 % zadania");
  // A new backup starts its log lines afresh.
  peer->SetState(psIdle);
  ASSERT_TRUE(peer->TryReserve("DAILY"));
  peer->SetState(psBackup);
  EXPECT_TRUE(peer->NoteBackupMessage("Archiwizacja w toku...wykonano 0.00 % zadania",
                                      start + std::chrono::seconds(13)));
  // Outside a backup every line is logged as it comes.
  peer->SetState(psIdle);
  EXPECT_TRUE(peer->NoteBackupMessage("Archiwizacja w toku...wykonano 5.00 % zadania",
                                      start + std::chrono::seconds(14)));
}

TEST_F(WorkerPeerTest, ProgressKeepsTheLatestProgressLineOfTheRunningBackupOnly) {
  auto peer = Register("PC1");
  peer->SetState(psIdle);
  peer->NoteBackupMessage("Archiwizacja w toku...wykonano 5.00 % zadania");
  EXPECT_FALSE(peer->Progress());  // no backup runs
  ASSERT_TRUE(peer->TryReserve("DAILY"));
  peer->SetState(psBackup);
  ASSERT_TRUE(peer->Progress());
  EXPECT_EQ(peer->Progress()->line, "");
  peer->NoteBackupMessage("Archiwizacja w toku...wykonano 12.34 % zadania");
  peer->NoteBackupMessage("Nie można otworzyć pliku /a");
  EXPECT_EQ(peer->Progress()->line, "Archiwizacja w toku...wykonano 12.34 % zadania");
  peer->SetState(psIdle);
  EXPECT_FALSE(peer->Progress());
  ASSERT_TRUE(peer->TryReserve("DAILY"));
  peer->SetState(psBackup);
  EXPECT_EQ(peer->Progress()->line, "");  // a new job starts afresh
}

TEST_F(WorkerPeerTest, StateChangesAndRemovalAreNotified) {
  auto peer = Register("PC1");
  peer->SetState(psIdle);
  peers_.Remove(peer.get());
  // With a timeout of zero nothing is waited for, so both notifications must be queued by the time
  // SetState and Remove have returned. The first one popped is the change to idle, so registration
  // itself queued nothing.
  auto first = main_->Queue().Pop(0ms);
  auto second = main_->Queue().Pop(0ms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->number, kNotifyPeerState);
  EXPECT_EQ(first->param1, psIdle);
  EXPECT_EQ(first->station, "PC1");
  EXPECT_EQ(second->param1, psNotConnected);
  // The id identifies the connection that left, which the station's name alone could not do after
  // a reconnection.
  EXPECT_EQ(second->peer_id, peer->Id());
}

TEST_F(WorkerPeerTest, ReRegistrationReplacesAndTheOldTeardownKeepsTheNewPeer) {
  auto old_peer = Register("Office-PC");
  auto new_peer = Register("OFFICE-pc");
  EXPECT_TRUE(old_peer->Replaced());
  EXPECT_TRUE(connections_[0]->closed());
  EXPECT_FALSE(connections_[1]->closed());
  EXPECT_EQ(peers_.Count(), 1u);
  auto left = main_->Queue().Pop(0ms);
  ASSERT_TRUE(left) << "the replaced peer's leaving is notified";
  EXPECT_EQ(left->number, kNotifyPeerState);
  EXPECT_EQ(left->param1, psNotConnected);
  EXPECT_EQ(left->peer_id, old_peer->Id());
  // This is what the old connection's thread does when it ends, possibly long after the new peer
  // took over. Removal goes by pointer; by name it would throw out the new peer.
  peers_.Remove(old_peer.get());
  EXPECT_EQ(peers_.Find("office-pc"), new_peer);
  // The same peer cannot be registered twice.
  EXPECT_THROW(peers_.Add(new_peer), EVTXBase);
}

TEST_F(WorkerPeerTest, DisconnectionLogging) {
  const std::string reconnected =
      "Nastąpiło ponowne połączenie. Aktualne połączenie zostaje przerwane.";
  auto replaced = Register("PC1");
  Register("PC1");
  replaced->Disconnected();
  // A replaced peer logs the reconnection text in place of the plain disconnection text, not in
  // addition to it.
  EXPECT_EQ(store_.CountEvents(reconnected), 1u);
  EXPECT_EQ(store_.CountEvents("Rozłączenie."), 0u);

  TSettings quiet;
  quiet.NetworkWarnings = false;
  store_.AddStation("QUIET", quiet);
  auto quiet_old = Register("QUIET");
  Register("QUIET");
  quiet_old->Disconnected();
  // The count is still 1 from PC1: with network warnings off, the replacement of QUIET is not
  // logged.
  EXPECT_EQ(store_.CountEvents(reconnected), 1u);

  auto working = Register("PC2");
  Reach(*working, psPreparing);
  working->Disconnected();
  EXPECT_EQ(store_.CountEvents("Operacja przerwana z powodu zakończenia połączenia.", "PC2"), 1u);
  // A peer cut off while preparing logs two events, the interrupted operation and the
  // disconnection.
  EXPECT_EQ(store_.CountEvents("Rozłączenie.", "PC2"), 1u);

  auto upgrading = Register("PC3");
  Reach(*upgrading, psUpgrade);
  upgrading->Disconnected();
  EXPECT_EQ(store_.CountEvents("Nastąpi rozłączenie z powodu konieczności ponownego "
                               "uruchomienia programu VTX Worker...",
                               "PC3"),
            1u);
}

TEST_F(WorkerPeerTest, LoggingAndSettingsOnlyOnTheConnectionThread) {
  auto peer = Register("PC1");
  peer->Log(3000, "tu");
  EXPECT_EQ(peer->Caption(), "tu");
  EXPECT_EQ(peer->LastLevel(), 3000);
  auto failure = [](auto call) {
    // The launch policy is needed: without it the call could be deferred and run inside get() on
    // this same thread, where the methods are allowed.
    return std::async(std::launch::async,
                      [&] {
                        try {
                          call();
                        } catch (const EVTXBase& e) {
                          return std::string(e.what());
                        }
                        // An empty text means that nothing was thrown, which fails the comparison
                        // with the expected message.
                        return std::string();
                      })
        .get();
  };
  EXPECT_EQ(failure([&] { peer->Log(2000, "z innego wątku"); }),
            "Błąd wewnętrzny WPL01 - Niewłaściwe wykorzystanie metody Log - zły wątek.");
  EXPECT_EQ(failure([&] { peer->GetTimeSync(); }),
            "Błąd wewnętrzny WPGTS01 - Niewłaściwe wykorzystanie metody GetTimeSync - zły "
            "wątek.");
  EXPECT_EQ(failure([&] { peer->GetWorkerSettings(); }),
            "Błąd wewnętrzny WPGWS01 - Niewłaściwe wykorzystanie metody GetWorkerSettings - zły "
            "wątek.");
  // The refused call must raise before it writes the event.
  EXPECT_EQ(store_.CountEvents("z innego wątku"), 0u);
}

// Feeds recorded bytes back to the packet reader. Once they are used up it returns 0, which lets
// the reading loop come to an end.
class BytesSource : public ByteSource {
 public:
  explicit BytesSource(std::vector<uint8_t> b) : bytes_(std::move(b)) {}
  size_t ReadSome(void* buffer, size_t size) override {
    // With 10 bytes held and 8 already read, a request for 5 gives 2, and the next one gives 0.
    size_t n = std::min(size, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

TEST_F(WorkerPeerTest, SendsWholePacketsInPiecesOfTheSendBufferFromManyThreads) {
  // Writes are limited to 5 bytes, so each packet takes several of them and the threads have many
  // chances to interleave.
  auto connection = std::make_shared<RecordingConnection>(5);
  auto peer = Register("PC1", connection);
  try {
    peer->Send(TKtPacket());
    FAIL();
  } catch (const EVTXBase& e) {
    EXPECT_STREQ(e.what(), "Błąd wewnętrzny WPS01 - Nie można wysłać pakietu o wartości zero.");
  }
  {
    // The vector's scope ends before the bytes are read, because destroying a jthread joins it.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t)
      senders.emplace_back([&, t] {
        // Each thread repeats a letter and length of its own: thread 0 sends ten times "a", thread
        // 3 thirteen times "d".
        for (int i = 0; i < 50; ++i)
          peer->Send(BuildWorkerMessage({std::string(10 + t, char('a' + t)), 2000}));
      });
  }
  EXPECT_EQ(connection->largest_write(), 5u);
  BytesSource source(connection->written());
  int packets = 0;
  while (true) {
    auto read = ReadPacket(source);
    if (read.status != PacketReadStatus::kOk) break;
    auto message = ReadWorkerMessage(read.packet);
    // Interleaved packets would show here as mixed letters, or would break the framing and leave
    // the count below 4 × 50 = 200.
    EXPECT_EQ(message.text, std::string(message.text.size(), message.text[0]));
    ++packets;
  }
  EXPECT_EQ(packets, 200);
}

TEST_F(WorkerPeerTest, CancelSendsTheCancelPacketAndMayClose) {
  auto connection = std::make_shared<RecordingConnection>(4096);
  auto peer = Register("PC1", connection);
  peer->Cancel(false);
  EXPECT_FALSE(connection->closed());
  TKtPacket cancel = BuildCancel();
  EXPECT_EQ(connection->written(),
            std::vector<uint8_t>(cancel.Bytes().begin(), cancel.Bytes().end()));
  peer->Cancel(true);
  EXPECT_TRUE(connection->closed());
}

TEST_F(WorkerPeerTest, ChangedSettingsAreSentOrTheWorkerIsMadeToRegisterAgain) {
  TSettings inactive;
  inactive.Active = false;
  store_.AddStation("OFF", inactive);
  auto on = std::make_shared<RecordingConnection>(4096);
  auto off = std::make_shared<RecordingConnection>(4096);
  Register("ON", on)->SetState(psIdle);
  // The station is inactive, so the peer stays in state 5 despite this call.
  Register("OFF", off)->SetState(psIdle);
  TWorkerSettings settings = DefaultWorkerSettings();
  settings.LEVEL = 9;

  EXPECT_TRUE(PushStationSettings(peers_, "on", true, settings));  // still active: new block
  TKtPacket sent = BuildSettings(settings);
  // The bytes match the settings block exactly, so no cancel packet went out with it.
  EXPECT_EQ(on->written(), std::vector<uint8_t>(sent.Bytes().begin(), sent.Bytes().end()));
  EXPECT_FALSE(on->closed());

  EXPECT_TRUE(PushStationSettings(peers_, "ON", false, settings));  // made inactive
  EXPECT_TRUE(on->closed());
  EXPECT_TRUE(PushStationSettings(peers_, "OFF", true, settings));  // made active
  EXPECT_TRUE(off->closed());
  TKtPacket cancel = BuildCancel();
  // Only the cancel packet was sent; the settings reach the worker when it registers again.
  EXPECT_EQ(off->written(), std::vector<uint8_t>(cancel.Bytes().begin(), cancel.Bytes().end()));
  EXPECT_FALSE(PushStationSettings(peers_, "NOBODY", true, settings));
}

TEST_F(WorkerPeerTest, ListingGoesToTheWaitingWindowAndIsTakenAsCommaText) {
  auto peer = Register("PC1");
  auto browser = bus_.Subscribe("browser-1");
  peer->StoreListing(std::vector<uint8_t>{'a', '\r', '\n'});
  EXPECT_FALSE(browser->Queue().Pop(0ms));  // nobody waited
  peer->SetListingWindow("browser-1");
  // One line ends with a bare \n, the others with \r\n; both must split the listing.
  std::string listing = "home\r\nDocuments and Settings\r\n0\n16\r\n";
  peer->StoreListing({reinterpret_cast<const uint8_t*>(listing.data()), listing.size()});
  auto note = browser->Queue().Pop(0ms);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->number, kNotifyListing);
  EXPECT_EQ(note->peer_id, peer->Id());
  // The "a" stored earlier is absent, so listings do not add up. An item with spaces is put in
  // quotes.
  EXPECT_EQ(peer->TakeListing(), "home,\"Documents and Settings\",0,16");
  EXPECT_EQ(peer->TakeListing(), "");
  peer->StoreListing(std::vector<uint8_t>{'x'});
  EXPECT_FALSE(browser->Queue().Pop(0ms));  // taking forgot the window
}

// The answer that arrives while a request holds the turn is that request's, and no window's;
// a second request waits until the first has its answer.
TEST_F(WorkerPeerTest, AListingRequestTakesTheAnswerThatArrivesInItsTurn) {
  auto peer = Register("PC1");
  auto browser = bus_.Subscribe("browser-1");
  peer->SetListingWindow("browser-1");
  const auto soon = TWorkerPeer::Clock::now() + 50ms;
  std::optional<uint64_t> first = peer->BeginListing(TWorkerPeer::Clock::now() + 5s, {});
  ASSERT_TRUE(first);
  // Waits until `soon` passes and then gives up, without disturbing the request that holds the
  // turn.
  EXPECT_FALSE(peer->BeginListing(soon, {}));  // the turn is taken
  const std::string text = "a\r\n\r\n<DIR>\r\nd\r\n";
  peer->StoreListing({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  EXPECT_FALSE(browser->Queue().Pop(0ms));
  // A waiting request gets the text just as it arrived, unlike TakeListing, which turns the lines
  // into comma text.
  EXPECT_EQ(peer->AwaitListing(*first, TWorkerPeer::Clock::now() + 5s, {}), text);
  std::optional<uint64_t> second = peer->BeginListing(TWorkerPeer::Clock::now() + 5s, {});
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(peer->AwaitListing(*second, TWorkerPeer::Clock::now() + 20ms, {}));  // no answer
}

TEST_F(WorkerPeerTest, TheLateAnswerOfARequestThatGaveUpGoesToNobody) {
  auto peer = Register("PC1");
  std::optional<uint64_t> gave_up = peer->BeginListing(TWorkerPeer::Clock::now() + 5s, {});
  ASSERT_TRUE(gave_up);
  EXPECT_FALSE(peer->AwaitListing(*gave_up, TWorkerPeer::Clock::now() + 20ms, {}));
  // Until the late answer came, a new request waits.
  EXPECT_FALSE(peer->BeginListing(TWorkerPeer::Clock::now() + 50ms, {}));
  const std::string late = "stara\r\n\r\n<DIR>\r\nd\r\n";
  const std::string fresh = "nowa\r\n\r\n<DIR>\r\nd\r\n";
  std::optional<uint64_t> next;
  // The 5 s deadline is shorter than the 30 s of kLateListingGrace, so this request can succeed
  // only because the late answer arrived.
  std::jthread asker([&] { next = peer->BeginListing(TWorkerPeer::Clock::now() + 5s, {}); });
  // Gives the asker time to be waiting already, so that the late answer has to wake it.
  std::this_thread::sleep_for(30ms);
  peer->StoreListing({reinterpret_cast<const uint8_t*>(late.data()), late.size()});
  // `next` is written by the asker without a lock, so it may be read only after the join.
  asker.join();
  ASSERT_TRUE(next);
  peer->StoreListing({reinterpret_cast<const uint8_t*>(fresh.data()), fresh.size()});
  EXPECT_EQ(peer->AwaitListing(*next, TWorkerPeer::Clock::now() + 5s, {}), fresh);
}

TEST_F(WorkerPeerTest, AnEndedConnectionWakesAWaitingListingRequest) {
  auto peer = Register("PC1");
  std::optional<uint64_t> tag = peer->BeginListing(TWorkerPeer::Clock::now() + 5s, {});
  ASSERT_TRUE(tag);
  std::jthread ender([&] {
    std::this_thread::sleep_for(20ms);
    peer->EndListings();
  });
  EXPECT_FALSE(peer->AwaitListing(*tag, TWorkerPeer::Clock::now() + 60s, {}));
  // The end is remembered: a request made afterwards gets nothing either, instead of waiting for
  // its deadline.
  EXPECT_FALSE(peer->BeginListing(TWorkerPeer::Clock::now() + 60s, {}));
}

TEST_F(WorkerPeerTest, WatchdogClosesOnlySilentIdleConnections) {
  auto silent = Register("SILENT");
  auto busy = Register("BUSY");
  auto fresh = Register("FRESH");
  Register("NEVER");  // no packet since registration is not silence
  auto t = TWorkerPeer::Clock::now();
  silent->MarkActivityAt(t);
  busy->MarkActivityAt(t);
  // At t + 121 s this peer has been silent for 119 s, just under the limit, while SILENT is over
  // it with 121 s.
  fresh->MarkActivityAt(t + 2s);
  busy->SetBusy(true);
  EXPECT_EQ(peers_.CloseSilent(t + 119s, 120s), 0u);
  EXPECT_EQ(peers_.CloseSilent(t + 121s, 120s), 1u);
  EXPECT_TRUE(connections_[0]->closed());
  EXPECT_FALSE(connections_[1]->closed());
  EXPECT_FALSE(connections_[2]->closed());
  EXPECT_FALSE(connections_[3]->closed());
}

TEST_F(WorkerPeerTest, WatchdogThreadRunsOnItsPeriod) {
  auto peer = Register("PC1");
  // Without a first packet the watchdog would never count the peer as silent.
  peer->MarkActivity();
  peers_.StartWatchdog({.period = 10ms, .silence = 30ms});
  // Polls for at least 5 s (1000 × 5 ms), far more than the 30 ms of silence needed, so that a
  // slow machine does not fail the test.
  for (int i = 0; i < 1000 && !connections_[0]->closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(connections_[0]->closed());
  peers_.StopWatchdog();
}

TEST_F(WorkerPeerTest, TeardownWaitsForEveryHolder) {
  auto peer = Register("PC1");
  auto held = peers_.Find("PC1");
  // The registry holds a reference too; left there, it would keep the wait below from ending.
  peers_.Remove(peer.get());
  std::atomic<bool> released{false};
  std::jthread holder([&released, held = std::move(held)]() mutable {
    std::this_thread::sleep_for(50ms);
    // Set before the reference is dropped, so a wait that truly lasted until the release must find
    // the flag true.
    released = true;
    held.reset();
  });
  WaitUntilReleased(peer);
  EXPECT_TRUE(released);
}

TEST_F(WorkerPeerTest, LookupOfAStationThatIsNotConnected) {
  EXPECT_EQ(peers_.Find("NOBODY"), nullptr);
  EXPECT_EQ(peers_.StateOf("NOBODY"), psNotConnected);
  try {
    peers_.Get("NOBODY");
    FAIL();
  } catch (const EWPLPeerNotExists& e) {
    EXPECT_STREQ(e.what(), "Stacja robocza \"NOBODY\" nie jest połączona.");
  }
  Register("A");
  Register("B");
  // The entry already present shows that Names appends, and that its result counts only the peers:
  // 2, not 3.
  std::vector<std::string> names{"x"};
  EXPECT_EQ(peers_.Names(names), 2u);
  EXPECT_EQ(names, (std::vector<std::string>{"x", "A", "B"}));
}

}  // namespace
}  // namespace vtx
