/*
 * Tests the socket functions against real sockets on the loopback address and a local pair, with
 * ports chosen by the system so that runs do not collide. Most cases start from a connected pair,
 * send with one end and read with the other. Cases about blocking calls run the call in a second
 * thread, disturb it with a signal or a shutdown, and check how it ends. The long time limits are
 * there to stop a hanging test, while the short sleeps give the other thread time to block.
 */
#include "platform/socket.h"

#include <pthread.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;

constexpr char kFailureText[] = "Błąd próbnego połączenia.";

// A listener on 127.0.0.1 with one connection made to it and accepted.
struct LoopbackPair {
  // One thread can do both sides: the system completes the connection in the listener's queue, so
  // ConnectTcp returns before Accept is called.
  LoopbackPair() : listener(ListenTcp("127.0.0.1", 0)) {
    client = ConnectTcp("127.0.0.1", listener.LocalPort(), {}, 10s);
    auto accepted = listener.Accept(10s);
    if (!accepted) throw std::runtime_error("nothing accepted");
    server = std::move(accepted->socket);
    peer_address = accepted->peer_address;
  }
  Socket listener;
  Socket client;
  Socket server;
  std::string peer_address;
};

std::vector<uint8_t> Bytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A stream may deliver the bytes in pieces, so this reads until size is reached. If the peer ends
// earlier, the text is shorter, and the comparison in the test fails instead of hanging.
std::string ReceiveText(const Socket& socket, size_t size) {
  std::string text(size, '\0');
  size_t done = 0;
  while (done < size) {
    const size_t got = socket.ReceiveSome(text.data() + done, size - done, kFailureText);
    if (got == 0) break;
    done += got;
  }
  text.resize(done);
  return text;
}

// A port nothing listens on: one the system just gave out and took back.
uint16_t ClosedPort() {
  // The temporary listener lives until the end of the statement, so the port is read first and
  // released afterwards.
  return ListenTcp("127.0.0.1", 0).LocalPort();
}

TEST(Socket, BytesCrossBothWaysAndThePeerIsNamed) {
  LoopbackPair pair;
  EXPECT_EQ(pair.peer_address, "127.0.0.1");
  EXPECT_NE(pair.listener.LocalPort(), 0);
  pair.client.SendAll(Bytes("dzień dobry"), kFailureText);
  // The size is counted in bytes, not letters: in UTF-8 this text has 11 characters but 12 bytes.
  EXPECT_EQ(ReceiveText(pair.server, Bytes("dzień dobry").size()), "dzień dobry");
  pair.server.SendAll(Bytes("witaj"), kFailureText);
  EXPECT_EQ(ReceiveText(pair.client, 5), "witaj");
}

TEST(Socket, ReadingAfterThePeerEndedGivesNothing) {
  LoopbackPair pair;
  // Nothing was left unread, so the close reaches the server as an orderly end of the stream
  // rather than a reset.
  pair.client.Close();
  char byte;
  EXPECT_EQ(pair.server.ReceiveSome(&byte, 1, kFailureText), 0u);
}

TEST(Socket, ConnectingToAClosedPortRaisesWithTheReason) {
  const uint16_t port = ClosedPort();
  try {
    ConnectTcp("127.0.0.1", port, {}, 10s);
    ADD_FAILURE() << "connected to a closed port";
  } catch (const ENetworkError& e) {
    EXPECT_EQ(e.Error(), ECONNREFUSED);
    EXPECT_EQ(std::string(e.what()), "Nie można połączyć się z 127.0.0.1:" + std::to_string(port) +
                                         ". Powód: " + SystemErrorText(ECONNREFUSED));
  }
}

TEST(Socket, ConnectingToAnUnknownHostRaisesWithTheReason) {
  try {
    // The top-level name "invalid" is reserved and never resolves.
    ConnectTcp("nie.ma.takiego.hosta.invalid", 1, {}, 10s);
    ADD_FAILURE() << "connected to a host that does not exist";
  } catch (const ENetworkError& e) {
    // Checks only the beginning, since the resolver's reason can differ between systems.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "Nie można połączyć się z nie.ma.takiego.hosta.invalid:1. Powód: ", 0),
              0u)
        << e.what();
  }
}

TEST(Socket, ListeningOnATakenPortRaisesWithTheReason) {
  Socket first = ListenTcp("127.0.0.1", 0);
  const uint16_t port = first.LocalPort();
  try {
    // SO_REUSEADDR, which ListenTcp sets, does not allow a second live listener on the same port.
    ListenTcp("127.0.0.1", port);
    ADD_FAILURE() << "listened twice on one port";
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Error(), EADDRINUSE);
    EXPECT_EQ(std::string(e.what()), "Nie można nasłuchiwać na 127.0.0.1:" + std::to_string(port) +
                                         ". Powód: " + SystemErrorText(EADDRINUSE));
  }
}

TEST(Socket, WritingToAPeerThatClosedRaisesInsteadOfKillingTheProcess) {
  // The default action of SIGPIPE ends the process, so a send without protection fails here.
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &fatal, &previous), 0);
  LoopbackPair pair;
  pair.server.Close();
  const std::vector<uint8_t> block(1 << 20, 0x5a);
  int error = 0;
  std::string text;
  // The first block may still go out; the reset it causes fails one of the next ones.
  for (int attempt = 0; attempt < 50 && error == 0; ++attempt) {
    try {
      pair.client.SendAll(block, kFailureText);
    } catch (const ENetworkError& e) {
      error = e.Error();
      text = e.what();
    }
  }
  // Restored before the checks, so that the test's own signal setting does not outlast it.
  sigaction(SIGPIPE, &previous, nullptr);
  // Which of the two comes depends on whether the reset arrives during a send or before it.
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
  EXPECT_EQ(text, std::string(kFailureText) + " Powód: " + SystemErrorText(error));
}

// Does nothing, yet has to be a real function: a signal set to SIG_IGN is discarded and would not
// interrupt the read.
void IgnoreSignal(int) {}

TEST(Socket, ReadInterruptedBySignalsGoesOn) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  LoopbackPair pair;
  std::atomic<bool> started{false};
  std::string received;
  std::jthread reader([&] {
    started = true;
    received = ReceiveText(pair.server, 3);
  });
  while (!started) std::this_thread::yield();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(10ms);
    // Aimed at the reader's thread, because a signal to the whole process could be handled by
    // another one. The reader is still alive, as its bytes are sent only after the last signal.
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  pair.client.SendAll(Bytes("abc"), kFailureText);
  // Joined before received is read, so the two threads do not touch it at once, and before the old
  // signal action returns.
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(received, "abc");
}

TEST(Socket, ShutdownWakesABlockedReader) {
  LoopbackPair pair;
  auto read = std::async(std::launch::async, [&] {
    char byte;
    return pair.server.ReceiveSome(&byte, 1, kFailureText);
  });
  // If the reader is slower than this, the result is the same: a read begun after the shutdown
  // also gives 0.
  std::this_thread::sleep_for(50ms);
  pair.server.Shutdown();
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), 0u);
}

TEST(Socket, AcceptEndsWhenTheListenerIsShutDown) {
  Socket listener = ListenTcp("127.0.0.1", 0);
  const auto started = std::chrono::steady_clock::now();
  // The wait of 60 s is far above the 10 s allowed below, so passing shows that the shutdown ended
  // it and not the clock.
  auto accepted = std::async(std::launch::async, [&] { return listener.Accept(60s); });
  std::this_thread::sleep_for(50ms);
  listener.Shutdown();
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(accepted.get().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(Socket, AcceptWithNobodyComingEndsAfterTheWait) {
  Socket listener = ListenTcp("127.0.0.1", 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(listener.Accept(100ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);  // poll rounds to its ticks
}

TEST(Socket, WaitReadableSaysWhetherDataCame) {
  LoopbackPair pair;
  // Nothing has been sent yet, so the full 20 ms pass and the answer is false.
  EXPECT_FALSE(pair.server.WaitReadable(20ms));
  pair.client.SendAll(Bytes("x"), kFailureText);
  EXPECT_TRUE(pair.server.WaitReadable(10s));
}

TEST(Socket, PairCarriesBytes) {
  // Both ends come connected, with no listener or port involved.
  auto [left, right] = ConnectedSocketPair();
  left.SendAll(Bytes("para"), kFailureText);
  EXPECT_EQ(ReceiveText(right, 4), "para");
}

}  // namespace
}  // namespace vtx
