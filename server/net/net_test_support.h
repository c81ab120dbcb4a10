// Test doubles of the network core's outside links: a catalog of stations kept in memory, a
// connection that records what is written to it, and a worker-side client on real TCP.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "common/packets/packet_stream.h"
#include "platform/socket.h"
#include "server/net/peer_links.h"

namespace vtx::testing {

// One log call as the store keeps it. The fake catalog fills the name with the station it has
// selected at that moment, and the call's extra number is not kept.
struct LoggedEvent {
  std::string name;
  int32_t level = 0;
  std::string text;
  std::string task;
  int32_t kind = 0;
};

struct StationRow {
  TSettings settings;
};

// The stations and the event log that the fake catalog objects share.
class FakeCatalogStore {
 public:
  // Keys are upper-cased, so names that differ only in case share one row. Adding "PC1" and then
  // "pc1" leaves a single row with the settings of the second call.
  void AddStation(const std::string& name, TSettings settings = {}) {
    std::lock_guard guard(lock_);
    rows_[UpperCase(name)] = StationRow{std::move(settings)};
    names_[UpperCase(name)] = name;
  }
  bool HasStation(const std::string& name) const {
    std::lock_guard guard(lock_);
    return rows_.count(UpperCase(name)) > 0;
  }
  // Hands out a copy, so the caller can go on reading it after the lock is released while another
  // thread replaces the row.
  std::optional<StationRow> Row(const std::string& name) const {
    std::lock_guard guard(lock_);
    auto it = rows_.find(UpperCase(name));
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  void Log(LoggedEvent event) {
    std::lock_guard guard(lock_);
    // Lets a test see how a caller copes with a log that raises. The event is not recorded, and
    // the guard frees the lock as the exception leaves.
    if (fail_logs_) throw std::runtime_error("log failed");
    events_.push_back(std::move(event));
  }
  std::vector<LoggedEvent> Events() const {
    std::lock_guard guard(lock_);
    return events_;
  }
  // Waits until an event with the text (and name, when given) is there.
  bool WaitForEvent(const std::string& text, const std::string& name = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    // Polls instead of being signalled. CountEvents takes the lock anew for each look, so logging
    // threads can get in during the sleeps. A time-out of zero returns false without a look.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (CountEvents(text, name) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The text must match exactly, and so must the name, including its case. An empty name counts
  // the events of all stations.
  size_t CountEvents(const std::string& text, const std::string& name = {}) const {
    std::lock_guard guard(lock_);
    size_t n = 0;
    for (const auto& e : events_)
      if (e.text == text && (name.empty() || e.name == name)) ++n;
    return n;
  }
  void SetFailLogs(bool fail) {
    std::lock_guard guard(lock_);
    fail_logs_ = fail;
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, StationRow> rows_;
  std::map<std::string, std::string> names_;
  std::vector<LoggedEvent> events_;
  bool fail_logs_ = false;
};

// One instance stands for one connection's catalog: the selection is its own, while rows and
// events belong to the shared store, which must outlive it.
class FakeStationCatalog : public IStationCatalog {
 public:
  explicit FakeStationCatalog(FakeCatalogStore& store) : store_(store) {}
  bool SelectStation(const std::string& name) override {
    // A failed selection leaves the earlier one in place.
    if (!store_.HasStation(name)) return false;
    // The caller's spelling is kept, so logged events carry it and a test has to look for that
    // spelling.
    selected_ = name;
    return true;
  }
  void AddStation(const std::string& name) override { store_.AddStation(name); }
  bool Active() override { return Row().settings.Active; }
  bool TimeSync() override { return Row().settings.TIMESYNC; }
  bool NetworkWarnings() override { return Row().settings.NetworkWarnings; }
  TWorkerSettings WorkerSettings() override { return Row().settings.Worker; }
  TSpeedLimit SpeedLimit() override { return Row().settings.SpeedLimit; }
  void Log(int32_t level, const std::string& text, const std::string& task, int32_t,
           int32_t kind) override {
    store_.Log(LoggedEvent{selected_, level, text, task, kind});
  }

 private:
  // Fetches the row again for each getter, so settings that a test changes in the store show at
  // the next call. A station without a row yields default settings.
  StationRow Row() { return store_.Row(selected_).value_or(StationRow{}); }
  FakeCatalogStore& store_;
  std::string selected_;
};

inline StationCatalogFactory FakeCatalogs(FakeCatalogStore& store) {
  // The store is captured by reference and must outlive the factory and the catalogs it makes.
  // Each call builds a new object with a selection of its own.
  return [&store] { return std::make_unique<FakeStationCatalog>(store); };
}

// A connection that keeps what is written; its reader thread is the creating thread.
class RecordingConnection : public IPeerConnection {
 public:
  // The small default makes even short packets need several pieces: 20 bytes cut by this size go
  // out as 7, 7 and 6.
  explicit RecordingConnection(size_t send_buffer = 7) : send_buffer_(send_buffer) {}
  void Write(std::span<const uint8_t> bytes) override {
    std::lock_guard guard(lock_);
    // The size is recorded, not enforced, so a test can compare the largest piece with
    // SendBufferSize().
    largest_write_ = std::max(largest_write_, bytes.size());
    written_.insert(written_.end(), bytes.begin(), bytes.end());
  }
  size_t SendBufferSize() const override { return send_buffer_; }
  // Only sets a flag; what was written stays readable. The flag is atomic because closing may come
  // from another thread than the one that checks it.
  void Close() noexcept override { closed_ = true; }
  std::thread::id ReaderThread() const override { return reader_; }
  void SetThrottle(int64_t bits) override { throttle_ = bits; }

  bool closed() const { return closed_; }
  std::vector<uint8_t> written() const {
    std::lock_guard guard(lock_);
    return written_;
  }
  size_t largest_write() const {
    std::lock_guard guard(lock_);
    return largest_write_;
  }

 private:
  const size_t send_buffer_;
  std::thread::id reader_ = std::this_thread::get_id();
  mutable std::mutex lock_;
  std::vector<uint8_t> written_;
  size_t largest_write_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> throttle_{0};
};

// The worker's end of a TCP connection to 127.0.0.1, for tests.
class TestClient {
 public:
  explicit TestClient(uint16_t port) {
    try {
      socket_ = ConnectTcp("127.0.0.1", port, {}, kConnectTimeout);
    } catch (const ENetworkError&) {
      // Connected() says so.
    }
  }

  bool Connected() const { return socket_.Valid(); }
  // WriteSome may take only part of the bytes, so the span moves on by the count it returns: if 4
  // of 10 bytes go out, the next round offers the last 6.
  void SendBytes(std::span<const uint8_t> bytes) {
    SocketByteSink sink(socket_.Get());
    while (!bytes.empty()) bytes = bytes.subspan(sink.WriteSome(bytes.data(), bytes.size()));
  }
  void Send(const TKtPacket& packet) { SendBytes(packet.Bytes()); }
  // The next packet, or a status other than kOk when none comes within the time-out.
  PacketReadResult Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // The time-out covers only the wait for the socket to become readable; ReadPacket is given no
    // limit from here.
    if (!socket_.WaitReadable(timeout)) return PacketReadResult{};
    SocketByteSource source(socket_.Get());
    return ReadPacket(source);
  }
  // True when the server closed the connection within the time-out (unread packets skipped).
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    uint8_t buffer[4096];
    while (std::chrono::steady_clock::now() < until) {
      // Short waits let the loop check the deadline again, so a silent connection overruns the
      // time-out by about 50 ms at most.
      if (!socket_.WaitReadable(std::chrono::milliseconds(50))) continue;
      try {
        // Zero bytes received is how TCP reports an orderly close. Other data is read and thrown
        // away, because it would otherwise stay in front of the end of the stream. A network
        // error, such as a reset, counts as closed too.
        if (socket_.ReceiveSome(buffer, sizeof buffer, kTestClientFailureText) == 0) return true;
      } catch (const ENetworkError&) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr std::chrono::seconds kConnectTimeout{10};
  static constexpr char kTestClientFailureText[] = "Klient testowy: błąd połączenia.";
  Socket socket_;
};

}  // namespace vtx::testing
