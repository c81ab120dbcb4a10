/*
 * Drives ReadPacket and SendPacket first over in-memory fakes, then over a connected socket pair.
 * The fakes cap the bytes moved per call, which reproduces short reads and writes at will, and
 * they record what was taken or requested, so a test can tell exactly how far the stream was used.
 * A replaced global operator new keeps the largest request in one process-wide counter. A test
 * that checks memory clears that counter just before ReadPacket and reads it right after, because
 * allocations by the test itself count too.
 */
#include "common/packets/packet_stream.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "base/byte_order.h"
#include "base/errors.h"
#include "common/packets/packet_errors.h"
#include "common/packets/packet_kinds.h"
#include "platform/socket.h"

// The largest single allocation, so that a test can show that a bogus length was never used to
// allocate. Only this test program replaces the global allocator.
namespace {
// Grows until a test stores 0 in it. It is atomic because the socket tests allocate from several
// threads at once.
std::atomic<size_t> largest_allocation{0};
}

// The replacement pair is malloc/free on both sides; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  // Keeps a running maximum without a lock. A failed exchange reloads `seen`, so the loop ends
  // once this size is stored or another thread has stored one at least as large: with seen 100 and
  // size 300, a concurrent 500 makes the exchange fail, seen becomes 500 and nothing is written.
  size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  // malloc(0) may return null, which would look like exhausted memory here, so a zero size asks
  // for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
// The compiler may call this sized form when it knows the size, so it has to release memory the
// same way as the plain one.
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace vtx {
namespace {

// Hands out its bytes at most `step` at a time and counts what it gave.
class FakeSource : public ByteSource {
 public:
  explicit FakeSource(std::vector<uint8_t> bytes, size_t step = SIZE_MAX)
      : bytes_(std::move(bytes)), step_(step) {}
  size_t ReadSome(void* buffer, size_t size) override {
    // Once all bytes are given the last term is 0, and the returned 0 is how a ByteSource signals
    // the end of the stream. `given_` never passes the size, so the subtraction cannot wrap.
    size_t n = std::min({size, step_, bytes_.size() - given_});
    std::memcpy(buffer, bytes_.data() + given_, n);
    given_ += n;
    return n;
  }
  size_t Given() const { return given_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t step_;
  size_t given_ = 0;
};

// Accepts at most `accept` bytes per call and records each request.
class FakeSink : public ByteSink {
 public:
  explicit FakeSink(size_t accept = SIZE_MAX) : accept_(accept) {}
  size_t WriteSome(const void* data, size_t size) override {
    // Recorded before the cap is applied: `requests` holds what the sender asked for, `written`
    // what was accepted.
    requests.push_back(size);
    size_t n = std::min(size, accept_);
    auto p = static_cast<const uint8_t*>(data);
    written.insert(written.end(), p, p + n);
    return n;
  }
  std::vector<size_t> requests;
  std::vector<uint8_t> written;

 private:
  size_t accept_;
};

std::vector<uint8_t> BytesOf(const TKtPacket& p) {
  return {p.Bytes().begin(), p.Bytes().end()};
}

// The 0xee filler behind the length is there to be taken by mistake: a reader that goes past the
// word shows it in Given().
std::vector<uint8_t> LengthWord(int32_t total, size_t padding = 64) {
  std::vector<uint8_t> out(4 + padding, 0xee);
  StoreLE<int32_t>(out.data(), total);
  return out;
}

// A step of 1 makes even the four-byte length word take four reads. The last ReadPacket finds the
// source drained, which is an ordinary kClosed.
TEST(PacketReader, ReadsAPacketFedOneByteAtATime) {
  TKtPacket sent = BuildWorkerMessage({"zażółć", kLevelError});
  FakeSource source(BytesOf(sent), 1);
  PacketReadResult r = ReadPacket(source);
  ASSERT_EQ(r.status, PacketReadStatus::kOk);
  EXPECT_EQ(r.total_length, sent.TotalLength());
  EXPECT_EQ(BytesOf(r.packet), BytesOf(sent));
  EXPECT_EQ(ReadWorkerMessage(r.packet).text, "zażółć");
  EXPECT_EQ(ReadPacket(source).status, PacketReadStatus::kClosed);
}

TEST(PacketReader, ReadsPacketsBackToBack) {
  std::vector<uint8_t> stream = BytesOf(BuildTimeRequest());
  auto second = BytesOf(BuildNoop());
  stream.insert(stream.end(), second.begin(), second.end());
  // With a step of 100, the 2060 bytes behind the second length word arrive in 21 reads, twenty of
  // 100 and one of 60.
  FakeSource source(stream, 100);
  EXPECT_EQ(ReadPacket(source).packet.Kind(), qpiTime);
  PacketReadResult r = ReadPacket(source);
  EXPECT_EQ(r.packet.Kind(), qpiNOOP);
  EXPECT_EQ(r.total_length, 2064);
  EXPECT_EQ(source.Given(), stream.size());
}

// 15 and the default maximum plus one are the nearest refused values on each side. The negative
// ones show that the length is compared while still signed; as a size_t, -1 would be enormous.
TEST(PacketReader, LengthsThatCannotBeAPacketAreNeverUsed) {
  struct Case {
    int32_t total;
    PacketReadStatus status;
  };
  const std::vector<Case> cases = {
      {0, PacketReadStatus::kTooSmall},
      {4, PacketReadStatus::kTooSmall},
      {15, PacketReadStatus::kTooSmall},
      {-1, PacketReadStatus::kTooSmall},
      {INT32_MIN, PacketReadStatus::kTooSmall},
      {INT32_MAX, PacketReadStatus::kTooLarge},
      {kDefaultMaxPacketSize + 1, PacketReadStatus::kTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    FakeSource source(LengthWord(c.total));
    // Cleared after the source has been built, so that only ReadPacket is measured.
    largest_allocation = 0;
    PacketReadResult r = ReadPacket(source);
    EXPECT_LT(largest_allocation.load(), size_t{4096}) << "allocated on a bogus length";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.total_length, c.total);
    EXPECT_TRUE(r.packet.Absent());
    EXPECT_EQ(source.Given(), 4u) << "read past the length word";
  }
}

TEST(PacketReader, MemoryFollowsTheBytesThatArrivedNotTheDeclaredLength) {
  // A sender that declares the largest packet and then goes quiet must not cost its size.
  FakeSource source(LengthWord(kDefaultMaxPacketSize, 100), 7);
  // Only 104 bytes exist. The first growth step is min(64 MiB, max(2 * 4, 1 MiB)) = 1 MiB, and the
  // stream ends inside it, so the bound below is met exactly and no second step follows.
  largest_allocation = 0;
  PacketReadResult r = ReadPacket(source);
  EXPECT_EQ(r.status, PacketReadStatus::kClosed);
  EXPECT_EQ(r.total_length, kDefaultMaxPacketSize);
  EXPECT_LE(largest_allocation.load(), kPacketReadStep);
}

TEST(PacketReader, LargePacketsArriveWholeThroughTheGrowingBuffer) {
  // Just over 3 MiB, so the buffer grows from 4 bytes to 1 MiB, to 2 MiB and then to the total,
  // which caps the doubling to 4 MiB. Bytes already received must survive each move.
  TKtPacket sent = BuildFatListAnswer({std::string(3 * kPacketReadStep + 12345, 'x')});
  FakeSource source(BytesOf(sent), 65536);
  PacketReadResult r = ReadPacket(source);
  ASSERT_EQ(r.status, PacketReadStatus::kOk);
  EXPECT_EQ(BytesOf(r.packet), BytesOf(sent));
}

TEST(PacketReader, SixteenBytesIsTheSmallestPacket) {
  FakeSource source(BytesOf(BuildShuttingDown()));
  PacketReadResult r = ReadPacket(source);
  EXPECT_EQ(r.status, PacketReadStatus::kOk);
  EXPECT_EQ(r.total_length, 16);
}

TEST(PacketReader, MaximumIsTheReceiversChoice) {
  TKtPacket noop = BuildNoop();
  FakeSource exact(BytesOf(noop));
  // The maximum is inclusive: 2064 admits a packet of 2064 bytes, while 2063 refuses it after the
  // length word alone.
  EXPECT_EQ(ReadPacket(exact, 2064).status, PacketReadStatus::kOk);
  FakeSource over(BytesOf(noop));
  EXPECT_EQ(ReadPacket(over, 2063).status, PacketReadStatus::kTooLarge);
  EXPECT_EQ(over.Given(), 4u);
}

TEST(PacketReader, DamagedAndCutPackets) {
  // Items that do not add up to the total.
  std::vector<uint8_t> damaged = BytesOf(BuildExecCommand("dir"));
  // Offset 8 holds the item count. The 19 bytes are 12 of header, 4 of item length and 3 of text,
  // so a count of 2 sends the walk looking for a second item where the packet ends.
  StoreLE<int32_t>(damaged.data() + 8, 2);
  FakeSource d(damaged);
  PacketReadResult r = ReadPacket(d);
  EXPECT_EQ(r.status, PacketReadStatus::kInvalid);
  EXPECT_EQ(r.total_length, 19);
  EXPECT_TRUE(r.packet.Absent());

  // The stream ends inside a packet.
  std::vector<uint8_t> cut = BytesOf(BuildExecCommand("dir"));
  // The length word is complete, so the result still reports 19 although only 18 bytes come.
  cut.pop_back();
  FakeSource c(cut, 3);
  r = ReadPacket(c);
  EXPECT_EQ(r.status, PacketReadStatus::kClosed);
  EXPECT_EQ(r.total_length, 19);

  // ... or inside the length word.
  FakeSource w({0x10, 0x00});
  // Two bytes could begin a length of 16, but a partial word is not reported.
  r = ReadPacket(w);
  EXPECT_EQ(r.status, PacketReadStatus::kClosed);
  EXPECT_EQ(r.total_length, 0);
}

TEST(PacketSender, WritesInChunksOfTheSendBufferSize) {
  TKtPacket p = BuildFatListRequest({"/home"});  // 21 bytes
  FakeSink sink;
  SendPacket(sink, p, 5);
  EXPECT_EQ(sink.requests, (std::vector<size_t>{5, 5, 5, 5, 1}));
  EXPECT_EQ(sink.written, BytesOf(p));

  FakeSink whole;
  // A chunk larger than the packet is cut to what remains, so the request is 21 and not 16384.
  SendPacket(whole, p, 16384);
  EXPECT_EQ(whole.requests, (std::vector<size_t>{21}));
}

TEST(PacketSender, ContinuesAfterPartialWrites) {
  TKtPacket p = BuildFatListRequest({"/home"});
  // Each call accepts 3 bytes, and the sender resumes from what was accepted, not from what it
  // requested: the requests run 8, 8, 8, 8, 8, 6, 3.
  FakeSink sink(3);
  SendPacket(sink, p, 8);
  EXPECT_EQ(sink.written, BytesOf(p));
  for (size_t request : sink.requests) EXPECT_LE(request, 8u);
}

TEST(PacketSender, RefusesAbsentPacketsAndEmptyChunks) {
  FakeSink sink;
  try {
    SendPacket(sink, TKtPacket(), 16);
    ADD_FAILURE() << "sent an absent packet";
  } catch (const EKTPException& e) {
    EXPECT_STREQ(e.what(), "Próba wysłania pustego pakietu");
  }
  EXPECT_THROW(SendPacket(sink, BuildNoop(), 0), EKTPException);
  // Both refusals come before the first write, so the peer never sees part of a packet.
  EXPECT_TRUE(sink.requests.empty());
}

// Holds both ends, each closed separately so that a test can hang up one side. Declare it before
// any thread that uses it: a jthread declared later is joined before the pair goes away.
class SocketPair {
 public:
  SocketPair() : ends_(ConnectedSocketPair()) {}
  int Writer() const { return ends_.first.Get(); }
  int Reader() const { return ends_.second.Get(); }
  void CloseWriter() { ends_.first.Close(); }
  void CloseReader() { ends_.second.Close(); }

 private:
  std::pair<Socket, Socket> ends_;
};

TEST(PacketSocket, PacketsCrossASocketInSmallChunks) {
  SocketPair pair;
  std::vector<uint8_t> data(1 << 20);
  // Because 7 is odd, the pattern runs through all 256 byte values before it repeats.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  TKtPacket piece = BuildArchivePiece({123, "/srv/a.zip", data});
  TKtPacket message = BuildWorkerMessage({"koniec", kLevelInformation});
  // A megabyte may not fit into the socket's buffers, so sending needs its own thread while this
  // one drains the other end.
  std::jthread sender([&] {
    SocketByteSink sink(pair.Writer());
    SendPacket(sink, piece, 4093);
    SendPacket(sink, message, 1);
    // Gives the reader its end of stream; without it the final ReadPacket would wait forever.
    pair.CloseWriter();
  });
  SocketByteSource source(pair.Reader());
  PacketReadResult first = ReadPacket(source);
  ASSERT_EQ(first.status, PacketReadStatus::kOk);
  ArchivePiece back = ReadArchivePiece(first.packet);
  EXPECT_EQ(back.offset, 123);
  EXPECT_TRUE(std::equal(back.data.begin(), back.data.end(), data.begin(), data.end()));
  PacketReadResult second = ReadPacket(source);
  ASSERT_EQ(second.status, PacketReadStatus::kOk);
  EXPECT_EQ(ReadWorkerMessage(second.packet).text, "koniec");
  sender.join();
  EXPECT_EQ(ReadPacket(source).status, PacketReadStatus::kClosed);
}

TEST(PacketSocket, SendingToAClosedPeerRaisesInsteadOfKillingTheProcess) {
  SocketPair pair;
  pair.CloseReader();
  SocketByteSink sink(pair.Writer());
  try {
    SendPacket(sink, BuildNoop(), 512);
    ADD_FAILURE() << "sent to a closed peer";
  } catch (const ENetworkError& e) {
    EXPECT_EQ(e.Error(), EPIPE);
  }
}

// A real handler is needed: the default action of SIGUSR1 ends the process, and an ignored signal
// would not interrupt the read.
void IgnoreSignal(int) {}

TEST(PacketSocket, InterruptedReadGoesOn) {
  struct sigaction action {};
  action.sa_handler = IgnoreSignal;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  SocketPair pair;
  PacketReadResult result;
  std::atomic<bool> started{false};
  std::jthread reader([&] {
    SocketByteSource source(pair.Reader());
    started = true;
    result = ReadPacket(source);
  });
  while (!started) std::this_thread::yield();
  // `started` only shows that the thread runs. The pauses give it time to block in the read, and
  // as nothing has been sent yet, the signals find it still waiting.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  SocketByteSink sink(pair.Writer());
  SendPacket(sink, BuildCancel(), 3);
  // `result` is a plain object, so it may be looked at only after the join.
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(result.status, PacketReadStatus::kOk);
  EXPECT_EQ(result.packet.Kind(), qpiCANCEL);
}

}  // namespace
}  // namespace vtx
