/*
 * Runs a local request-and-answer service with one thread that accepts and one thread per
 * connection. Listen admits a peer and starts Serve, which takes lines from ReadLine, passes each
 * to Answer and sends the result back before reading the next. connections_ belongs to the
 * listening thread while that runs; the destructor touches it only after joining that thread.
 * AskServer is the client side, with one connection and one request per call.
 */
#include "server/app/admin_channel.h"

#include <unistd.h>

#include <atomic>

#include "base/errors.h"

namespace vtx {
namespace {

constexpr auto kPoll = std::chrono::milliseconds(200);
constexpr auto kIdleLimit = std::chrono::minutes(10);

nlohmann::json Failure(const std::string& text) {
  return {{"ok", false}, {"error", text}};
}

bool Allowed(const Socket& socket) {
  std::optional<uid_t> user = LocalPeerUser(socket);
  return user && (*user == 0 || *user == ::geteuid());
}

// Reads one line, waiting for it in short steps so that a stop is seen; false at the end of
// the connection, a stop, an idle connection or an overlong line.
bool ReadLine(const Socket& socket, std::string& buffer, std::string& line, std::stop_token stop) {
  // Set once per line, so bytes that trickle in do not extend the limit; the next call starts a
  // new one.
  auto idle_until = std::chrono::steady_clock::now() + kIdleLimit;
  while (!stop.stop_requested()) {
    if (size_t end = buffer.find('\n'); end != std::string::npos) {
      line = buffer.substr(0, end);
      // Bytes after the line end stay in the buffer for the next call, so several requests sent
      // together are answered in turn.
      buffer.erase(0, end + 1);
      return true;
    }
    // Reached only when the buffer holds no line end. The size is checked before a read, so the
    // buffer can pass the limit by up to one chunk.
    if (buffer.size() > kMaxAdminRequest) return false;
    if (std::chrono::steady_clock::now() > idle_until) return false;
    if (!socket.WaitReadable(kPoll)) continue;
    char chunk[65536];
    size_t n = socket.ReceiveSome(chunk, sizeof chunk, "Błąd odczytu z kanału administracyjnego.");
    if (n == 0) return false;
    buffer.append(chunk, n);
  }
  return false;
}

}  // namespace

AdminChannel::AdminChannel(const std::string& home, std::map<std::string, AdminHandler> operations)
    : path_(home + "/" + kAdminSocketName),
      operations_(std::move(operations)),
      listener_(ListenLocal(path_)),
      listen_thread_([this](std::stop_token stop) { Listen(stop); }) {}

AdminChannel::~AdminChannel() {
  listen_thread_.request_stop();
  // Assigning an empty jthread joins the old one; after this no connection can be added to the
  // list.
  listen_thread_ = {};
  // All connections are told to stop before any is joined, so they wind down side by side instead
  // of one after another.
  for (Connection& c : connections_) c.thread.request_stop();
  connections_.clear();
  ::unlink(path_.c_str());
}

std::string AdminChannel::Answer(const std::string& line) const {
  nlohmann::json answer;
  // With exceptions turned off, a syntax error gives a discarded value, which the next check turns
  // into an ordinary failure answer.
  nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
  if (request.is_discarded() || !request.is_object() || !request.contains("op") ||
      !request["op"].is_string()) {
    answer = Failure("Niepoprawne zapytanie: oczekiwano obiektu JSON z polem \"op\".");
  } else if (auto found = operations_.find(request["op"].get<std::string>());
             found == operations_.end()) {
    answer = Failure("Nieznana operacja: " + request["op"].get<std::string>());
  } else {
    try {
      answer = found->second(request);
      // A handler may return a bare value: 5 becomes {"result": 5}, so that "ok" has an object to
      // go into.
      if (!answer.is_object()) answer = nlohmann::json::object({{"result", answer}});
      answer["ok"] = true;
    } catch (const std::exception& e) {
      answer = Failure(e.what());
    }
  }
  // The asker's "id" comes back unchanged, on failures too, so that it can match answers to its
  // requests.
  if (request.is_object() && request.contains("id")) answer["id"] = request["id"];
  // Texts that are not valid UTF-8 (a file name, say) are replaced, never a reason to fail.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void AdminChannel::Serve(Socket socket, std::stop_token stop) const {
  std::string buffer, line;
  try {
    while (ReadLine(socket, buffer, line, stop)) {
      std::string answer = Answer(line);
      socket.SendAll(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()),
                     "Błąd zapisu do kanału administracyjnego.");
    }
  } catch (const std::exception&) {
    // The tool went away; nothing to answer.
  }
}

void AdminChannel::ReapFinished() {
  // Removing an entry joins its thread, which is brief because setting done is the last thing the
  // thread does.
  connections_.remove_if([](const Connection& c) { return c.done->load(); });
}

void AdminChannel::Listen(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<AcceptedConnection> accepted = listener_.Accept(kPoll);
    ReapFinished();
    if (!accepted) continue;
    // Finished connections were reaped just above, so they do not count against the limit. A
    // refused peer gets no answer; its socket goes away with accepted.
    if (!Allowed(accepted->socket) || connections_.size() >= kMaxAdminConnections) continue;
    // Shared by the thread and its list entry, so the thread needs no pointer into the list.
    auto done = std::make_shared<std::atomic<bool>>(false);
    connections_.push_back({std::jthread([this, done, socket = std::move(accepted->socket)](
                                             std::stop_token connection_stop) mutable {
                              Serve(std::move(socket), connection_stop);
                              done->store(true);
                            }),
                            done});
  }
}

nlohmann::json AskServer(const std::string& home, const nlohmann::json& request,
                         std::chrono::milliseconds timeout) {
  Socket socket = ConnectLocal(home + "/" + kAdminSocketName);
  std::string line = request.dump() + "\n";
  socket.SendAll(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()),
                 "Nie można wysłać zapytania do serwera.");
  std::string buffer;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (buffer.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline)
      throw EVTXException(0, "Serwer nie odpowiedział w wyznaczonym czasie.");
    if (!socket.WaitReadable(kPoll)) continue;
    char chunk[65536];
    size_t n = socket.ReceiveSome(chunk, sizeof chunk, "Nie można odebrać odpowiedzi serwera.");
    if (n == 0) throw EVTXException(0, "Serwer zamknął połączenie bez odpowiedzi.");
    buffer.append(chunk, n);
  }
  nlohmann::json answer =
      nlohmann::json::parse(buffer.substr(0, buffer.find('\n')), nullptr, false);
  if (answer.is_discarded() || !answer.is_object())
    throw EVTXException(0, "Niepoprawna odpowiedź serwera.");
  // An answer without "ok" counts as a refusal.
  if (!answer.value("ok", false))
    throw EVTXException(0, answer.value("error", std::string("Serwer odmówił.")));
  return answer;
}

}  // namespace vtx
