// The web console: an HTTP server inside VTXServer that serves the pages in web/ and a JSON
// API under /api/ (the administration channel's operations, the read-only views, sign-in and
// the live changes as server-sent events). It listens from construction to destruction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server/app/admin_channel.h"
#include "server/app/admin_operations.h"
#include "server/app/console_command_tests.h"
#include "server/app/console_monitor.h"
#include "server/app/console_operations.h"
#include "server/app/console_options.h"
#include "server/app/console_passwords.h"
#include "server/app/console_questions.h"
#include "server/app/console_sessions.h"
#include "server/app/console_settings.h"
#include "server/app/console_views.h"
#include "server/catalog/warning_list.h"
#include "server/net/notification_bus.h"

namespace httplib {
class Server;
class Request;
class Response;
}  // namespace httplib

namespace vtx {

struct ConsoleSetup {
  ConsoleSettings settings;
  std::function<std::string()> password_hash;  // the stored hash, empty while none is set
  std::map<std::string, AdminHandler> operations;
  // Those of `operations` whose questions go to the session that started them.
  std::map<std::string, AskingHandler> asking_operations = {};
  RestoreRuns::CatalogFactory catalogs;
  TWorkerPeerList& peers;
  const TWarList& warnings;
  NotificationBus& bus;
  std::function<void(const std::string&)> note;  // start-up notes for the administrator
  ServerControl server = {};  // "Monitor sieci" and the program's close; empty: no server
  std::vector<std::string> startup_notes = {};  // of this run before the console, shown on request
  ConsoleOptionsHooks options = {};             // what the options page changes elsewhere
};

// What changed since the previous tick, for the browsers that follow the server.
struct ConsoleChange {
  uint64_t sequence = 0;
  nlohmann::json event;
};

class ConsoleServer {
 public:
  static constexpr std::chrono::milliseconds kTick{1000};
  // Each stream holds one of the HTTP server's threads (at least 8); the rest stay for requests.
  static constexpr size_t kMaxEventStreams = 4;

  // Binds at once; raises EVTXException when it cannot.
  explicit ConsoleServer(ConsoleSetup setup);
  ~ConsoleServer();
  ConsoleServer(const ConsoleServer&) = delete;
  ConsoleServer& operator=(const ConsoleServer&) = delete;

  const std::string& Address() const { return address_; }
  uint16_t Port() const { return port_; }
  bool Tls() const { return tls_; }
  // "http://127.0.0.1:4532/"
  std::string Url() const;

 private:
  void Route();
  void RouteViews();  // the task table's and the event log's own routes (console_view_routes)
  bool Gate(const httplib::Request& request, httplib::Response& response);
  std::optional<ConsoleSession> SessionOf(const httplib::Request& request);
  void SignIn(const httplib::Request& request, httplib::Response& response);
  void SessionState(const httplib::Request& request, httplib::Response& response);
  void SignOut(const httplib::Request& request, httplib::Response& response);
  void RunOperation(const std::string& name, const httplib::Request& request,
                    httplib::Response& response);
  void RunSelection(bool start, const httplib::Request& request, httplib::Response& response);
  void Log(const httplib::Request& request, httplib::Response& response);
  void ExportLog(const httplib::Request& request, httplib::Response& response);
  // Runs `work` with the request's JSON body and sends its answer; a refusal goes back as 422.
  void Change(const httplib::Request& request, httplib::Response& response,
              const std::function<nlohmann::json(const nlohmann::json&)>& work);
  void Events(const httplib::Request& request, httplib::Response& response);
  void RouteOptions();
  void Tick(std::stop_token stop);
  void OpenSession(httplib::Response& response);
  std::string CookieAttributes() const;

  ConsoleSetup setup_;
  ConsoleMonitor monitor_;
  std::unique_ptr<httplib::Server> http_;
  std::string address_;
  uint16_t port_ = 0;
  bool tls_ = false;
  ConsoleSessions sessions_;
  SignInGuard guard_;
  WorkerReadRates rates_;
  ConsolePasswords passwords_;
  ConsoleCommandTests command_tests_{setup_.peers, setup_.bus};
  ConsoleOperations operations_;
  ConsoleQuestions questions_;

  std::mutex change_lock_;
  std::condition_variable change_ready_;
  ConsoleChange change_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listen_done_{false};
  std::atomic<size_t> streams_{0};

  std::jthread tick_thread_;
  std::jthread listen_thread_;  // last: stops first
};

}  // namespace vtx
