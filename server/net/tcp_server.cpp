/*
 * One accepting thread takes connections and gives each a thread that runs the handler. entries_,
 * guarded by lock_, holds an Entry per connection; its thread marks it done at the end, and the
 * accepting thread joins and removes such entries on a later round. Stopping has a fixed order:
 * end the accepting thread, ask the connections to stop, then join them.
 */
#include "server/net/tcp_server.h"

#include <system_error>

namespace vtx {
namespace {

// Bounds how long an idle accepting thread takes to notice a stop request.
constexpr std::chrono::milliseconds kAcceptPoll{200};

}  // namespace

TcpServer::TcpServer(ConnectionHandler handler, TcpServerLimits limits)
    : handler_(std::move(handler)), limits_(std::move(limits)) {}

TcpServer::~TcpServer() {
  Stop();
}

void TcpServer::Start(const std::string& address, uint16_t port) {
  if (active_.load()) return;
  listener_ = ListenTcp(address, port);
  port_.store(listener_.LocalPort());
  active_.store(true);
  acceptor_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
}

void TcpServer::AcceptLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<AcceptedConnection> accepted = listener_.Accept(kAcceptPoll);
    ReapFinished();
    if (!accepted) continue;
    if (OverLimit()) {
      Refuse(accepted->peer_address);
      continue;  // the socket closes with `accepted`
    }
    Launch(std::move(accepted->socket), std::move(accepted->peer_address));
  }
}

bool TcpServer::OverLimit() {
  std::lock_guard guard(lock_);
  size_t running = 0;
  size_t unregistered = 0;
  for (const auto& e : entries_) {
    if (e->done.load()) continue;
    ++running;
    if (!e->connection->Registered()) ++unregistered;
  }
  // The newcomer counts as unregistered: with max_unregistered 2, a third is refused while two
  // have yet to register. Entries done but not yet reaped take no place.
  return running >= limits_.max_connections || unregistered >= limits_.max_unregistered;
}

void TcpServer::Refuse(const std::string& peer_address) {
  if (!limits_.on_refused) return;
  try {
    limits_.on_refused(peer_address);
  } catch (...) {
    // Telling about a refusal must not stop the listener.
  }
}

void TcpServer::Launch(Socket socket, std::string peer_address) {
  auto entry = std::make_unique<Entry>();
  entry->connection = std::make_shared<TcpConnection>(std::move(socket), std::move(peer_address));
  Entry* raw = entry.get();
  std::lock_guard guard(lock_);
  try {
    raw->thread = std::jthread([this, raw](std::stop_token stop) {
      raw->connection->SetReaderThread(std::this_thread::get_id());
      // A stop request closes the connection, which wakes a handler blocked in a read; if the stop
      // came first, the callback runs at once.
      std::stop_callback close_on_stop(stop, [raw] { raw->connection->Close(); });
      try {
        handler_(raw->connection, stop);
      } catch (...) {
        // The handler reports its own failures; nothing may escape a connection's thread.
      }
      raw->connection->Close();
      raw->done.store(true);
    });
  } catch (const std::system_error&) {
    return;  // no thread to serve it: the connection is dropped and the worker retries
  }
  entries_.push_back(std::move(entry));
}

void TcpServer::ReapFinished() {
  std::list<std::unique_ptr<Entry>> finished;
  {
    std::lock_guard guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Taken before the splice, after which `it` belongs to the other list.
      auto next = std::next(it);
      if ((*it)->done.load()) finished.splice(finished.end(), entries_, it);
      it = next;
    }
  }
  // Joined outside the lock: the threads have ended already, this only collects them.
  finished.clear();
}

size_t TcpServer::ConnectionCount() {
  std::lock_guard guard(lock_);
  size_t running = 0;
  for (const auto& e : entries_)
    if (!e->done.load()) ++running;
  return running;
}

void TcpServer::RequestStop() {
  // The accepting thread is joined first, so no connection can be added after the loop below has
  // asked them to stop. on_refused runs on that thread and must not call this.
  if (acceptor_.joinable()) {
    acceptor_.request_stop();
    acceptor_.join();
  }
  listener_.Close();
  active_.store(false);
  std::lock_guard guard(lock_);
  for (auto& e : entries_) e->thread.request_stop();
}

bool TcpServer::WaitForConnections(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (ConnectionCount() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ReapFinished();
  return true;
}

void TcpServer::Stop() {
  RequestStop();
  std::list<std::unique_ptr<Entry>> all;
  {
    std::lock_guard guard(lock_);
    // Moved out first so that the joins run without lock_; a handler calling ConnectionCount on
    // its way out would otherwise block forever.
    all.swap(entries_);
  }
  all.clear();  // each jthread joins as its entry goes
}

}  // namespace vtx
