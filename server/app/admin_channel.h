// The administration channel: tools on the server's machine ask the running server to do
// things (start a backup, cancel it, list archives, restore). One JSON object per line each
// way over a local socket in the server's home that only the server's user and root can open;
// the peer's user is checked again on every connection.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/socket.h"

namespace vtx {

inline constexpr char kAdminSocketName[] = "VTXServer.sock";
// A request line longer than this ends the connection: no operation takes that much.
inline constexpr size_t kMaxAdminRequest = 1 << 20;
inline constexpr size_t kMaxAdminConnections = 8;

// An operation's answer fields; a failure raises, and the channel answers with its text.
using AdminHandler = std::function<nlohmann::json(const nlohmann::json& request)>;

class AdminChannel {
 public:
  // Listens at home/VTXServer.sock; raises EOSError when it cannot.
  AdminChannel(const std::string& home, std::map<std::string, AdminHandler> operations);
  // Stops listening and ends every connection.
  ~AdminChannel();
  AdminChannel(const AdminChannel&) = delete;
  AdminChannel& operator=(const AdminChannel&) = delete;

  const std::string& Path() const { return path_; }

  // One request line's answer line, as a connection gets it.
  std::string Answer(const std::string& line) const;

 private:
  void Listen(std::stop_token stop);
  void Serve(Socket socket, std::stop_token stop) const;
  void ReapFinished();

  std::string path_;
  std::map<std::string, AdminHandler> operations_;
  Socket listener_;
  std::mutex lock_;
  struct Connection {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> connections_;
  std::jthread listen_thread_;  // last: stops first
};

// Sends one request to the server at `home` and waits up to `timeout` for its answer. Raises
// ENetworkError when the server cannot be reached and EVTXException with the server's text
// when it answers a failure.
nlohmann::json AskServer(const std::string& home, const nlohmann::json& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace vtx
