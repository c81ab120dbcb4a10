#include "server/app/console_server.h"

#include <httplib.h>

#include <set>

#include "base/errors.h"
#include "base/text_format.h"
#include "common/version.h"
#include "platform/tcp_peer_user.h"
#include "server/app/console_actions.h"
#include "server/app/console_log_view.h"
#include "server/app/console_password.h"
#include "server/app/console_progress.h"
#include "server/app/console_replication.h"
#include "server/app/console_station_edit.h"
#include "server/app/console_task_terms.h"
#include "server/app/console_task_view.h"
#include "server/app/console_templates.h"
#include "server/catalog/settings_row.h"

namespace vtx {
namespace {

constexpr char kCookieName[] = "vtx_session";
constexpr char kCsrfHeader[] = "X-CSRF-Token";
constexpr char kJsonType[] = "application/json; charset=utf-8";
constexpr size_t kMaxRequestBody = 1 << 20;
constexpr int kKeepAliveSeconds = 1;
constexpr auto kStreamPing = std::chrono::seconds(15);
constexpr char kNoPasswordRefusal[] =
    "Hasło administratora konsoli nie jest ustawione: do tego czasu konsola wpuszcza tylko "
    "użytkownika, na którego prawach działa serwer, z tego komputera. Hasło ustawia polecenie: "
    "vtxtool console password";

// What a browser without a session may still load: the sign-in page and what it needs.
const std::set<std::string> kPublicFiles = {"/signin.html", "/signin.js", "/console.css",
                                            "/favicon.svg"};

void SendJson(httplib::Response& response, int status, const nlohmann::json& body) {
  response.status = status;
  // Texts that are not valid UTF-8 (a file name, say) are replaced, never a reason to fail.
  response.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       kJsonType);
}

void SendError(httplib::Response& response, int status, const std::string& text) {
  SendJson(response, status, {{"ok", false}, {"error", text}});
}

bool Loopback(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address.starts_with("::ffff:127.");
}

// While no password is set, being on this computer is what lets a browser in; a page of
// another site whose name was made to point at 127.0.0.1 shows itself by its Host header.
bool LoopbackHost(const httplib::Request& request) {
  std::string host = request.get_header_value("Host");
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.find(':'); colon != std::string::npos) {
    host.erase(colon);
  }
  bool ipv4 = host.find_first_not_of("0123456789.") == std::string::npos;
  return host == "localhost" || host == "::1" || (ipv4 && host.starts_with("127."));
}

// Without a password, being the server's user (or root) on this computer is what the
// administration channel asks too; any other user of the computer must wait for a password.
bool FromServersOwnUser(const httplib::Request& request) {
  std::optional<uid_t> user =
      TcpPeerUser(request.remote_addr, static_cast<uint16_t>(request.remote_port),
                  request.local_addr, static_cast<uint16_t>(request.local_port));
  return user && OwnUserOrRoot(*user);
}

std::string CookieValue(const httplib::Request& request, const std::string& name) {
  std::string cookies = request.get_header_value("Cookie");
  size_t at = 0;
  while (at < cookies.size()) {
    size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string item = cookies.substr(at, end - at);
    size_t start = item.find_first_not_of(' ');
    if (start != std::string::npos && item.compare(start, name.size() + 1, name + "=") == 0)
      return item.substr(start + name.size() + 1);
    at = end + 1;
  }
  return {};
}

// A request whose Origin names another site than the one it was sent to is refused, so that
// no other page can sign a browser in or out behind its user's back.
bool SameOrigin(const httplib::Request& request) {
  if (!request.has_header("Origin")) return true;
  std::string origin = request.get_header_value("Origin");
  size_t scheme = origin.find("://");
  return scheme != std::string::npos &&
         origin.substr(scheme + 3) == request.get_header_value("Host");
}

bool StateChanging(const httplib::Request& request) {
  return request.method != "GET" && request.method != "HEAD";
}

std::optional<nlohmann::json> JsonBody(const httplib::Request& request) {
  if (request.body.empty()) return nlohmann::json::object();
  nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

// What the numbered notifications of one tick ask the pages to refresh.
nlohmann::json ChangeEvent(const std::vector<Notification>& notifications) {
  std::set<int32_t> numbers;
  std::set<int64_t> refresh;
  for (const Notification& n : notifications) {
    numbers.insert(n.number);
    if (n.number == kNotifyLogWritten) refresh.insert(n.param2);
  }
  return {{"numbers", numbers}, {"refresh", refresh}};
}

std::unique_ptr<httplib::Server> MakeHttpServer(const ConsoleSettings& settings) {
  if (settings.certificate.empty() != settings.key.empty())
    throw EVTXException(0, "Konsola: należy podać zarówno certyfikat, jak i klucz TLS.");
  if (settings.certificate.empty()) return std::make_unique<httplib::Server>();
  auto server =
      std::make_unique<httplib::SSLServer>(settings.certificate.c_str(), settings.key.c_str());
  if (!server->is_valid())
    throw EVTXException(0, "Konsola: nie można wczytać certyfikatu lub klucza TLS.");
  return server;
}

std::string DefaultWebRoot() {
  return ProgramFolder() + "web";
}

}  // namespace

ConsoleServer::ConsoleServer(ConsoleSetup setup)
    : setup_(std::move(setup)),
      monitor_(setup_.server, setup_.startup_notes),
      http_(MakeHttpServer(setup_.settings)),
      tls_(!setup_.settings.certificate.empty()) {
  setup_.note = monitor_.KeepingNotes(std::move(setup_.note));
  address_ = setup_.settings.address;
  if (setup_.password_hash().empty() && !Loopback(address_)) {
    if (setup_.note)
      setup_.note(FormatText(
          "Konsola: hasło administratora nie jest ustawione, więc konsola nasłuchuje tylko na "
          "adresie 127.0.0.1 zamiast %S (hasło ustawia: vtxtool console password).",
          {address_}));
    address_ = kDefaultConsoleAddress;
  }
  Route();
  bool bound;
  if (setup_.settings.port == 0) {
    int any = http_->bind_to_any_port(address_);
    bound = any > 0 && any <= 65535;
    port_ = bound ? static_cast<uint16_t>(any) : 0;
  } else {
    bound = http_->bind_to_port(address_, setup_.settings.port);
    port_ = setup_.settings.port;
  }
  if (!bound)
    throw EVTXException(0, FormatText("Konsola: nie można nasłuchiwać na %S:%D.",
                                      {address_, static_cast<int32_t>(setup_.settings.port)}));
  tick_thread_ = std::jthread([this](std::stop_token stop) { Tick(stop); });
  listen_thread_ = std::jthread([this] {
    http_->listen_after_bind();
    listen_done_ = true;
  });
}

ConsoleServer::~ConsoleServer() {
  questions_.Close();  // a request that waits for an answer holds one of the HTTP threads
  stopping_ = true;
  change_ready_.notify_all();
  // A stop that comes before the listening thread has begun its loop is not seen by it, so
  // the stop is repeated until that thread has ended.
  while (!listen_done_) {
    http_->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  listen_thread_ = {};
  tick_thread_ = {};
}

std::string ConsoleServer::Url() const {
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + "/";
}

void ConsoleServer::Route() {
  http_->set_payload_max_length(kMaxRequestBody);
  http_->set_keep_alive_timeout(kKeepAliveSeconds);
  http_->set_default_headers({{"Content-Security-Policy",
                               "default-src 'self'; frame-ancestors 'none'; form-action 'self'"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"X-Frame-Options", "DENY"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cache-Control", "no-store"}});
  std::string root = setup_.settings.web_root.empty() ? DefaultWebRoot() : setup_.settings.web_root;
  if (!http_->set_mount_point("/", root) && setup_.note)
    setup_.note("Konsola: brak folderu ze stronami konsoli: " + root);
  http_->set_pre_routing_handler(
      [this](const httplib::Request& request, httplib::Response& response) {
        return Gate(request, response) ? httplib::Server::HandlerResponse::Unhandled
                                       : httplib::Server::HandlerResponse::Handled;
      });
  using R = const httplib::Request&;
  using A = httplib::Response&;
  http_->Get("/api/session", [this](R q, A a) { SessionState(q, a); });
  http_->Post("/api/session", [this](R q, A a) { SignIn(q, a); });
  http_->Post("/api/session/end", [this](R q, A a) { SignOut(q, a); });
  http_->Post(R"(/api/ops/([a-z]+\.[a-z]+))",
              [this](R q, A a) { RunOperation(q.matches[1].str(), q, a); });
  http_->Post("/api/backups/start", [this](R q, A a) { RunSelection(true, q, a); });
  http_->Post("/api/backups/cancel", [this](R q, A a) { RunSelection(false, q, a); });
  http_->Get("/api/stations", [this](R, A a) {
    SendJson(a, 200, StationsView(*setup_.catalogs(), setup_.peers, setup_.warnings));
  });
  http_->Get("/api/workers",
             [this](R, A a) { SendJson(a, 200, WorkersView(setup_.peers, rates_)); });
  http_->Get("/api/progress", [this](R, A a) { SendJson(a, 200, ProgressView(setup_.peers)); });
  http_->Get("/api/log", [this](R q, A a) { Log(q, a); });
  http_->Get("/api/log/export", [this](R q, A a) { ExportLog(q, a); });
  http_->Post("/api/log/clear", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json&) {
      SetSettingBool(setup_.catalogs()->Database(), "CLEARLOG", true);
      return nlohmann::json::object();
    });
  });
  http_->Get("/api/log/stations",
             [this](R, A a) { SendJson(a, 200, LogStationChoices(*setup_.catalogs())); });
  RouteViews();
  http_->Get("/api/station", [this](R q, A a) {
    const std::string name = q.get_param_value("name");
    try {
      SendJson(a, 200, name.empty() ? NewStationView() : StationEditView(*setup_.catalogs(), name));
    } catch (const EVTXBase& e) {
      SendError(a, 404, e.what());
    }
  });
  http_->Post("/api/station/save", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return SaveStationFromConsole(*setup_.catalogs(), setup_.peers, body);
    });
  });
  http_->Post("/api/stations/save", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return SaveGroupFromConsole(*setup_.catalogs(), setup_.peers, body);
    });
  });
  // The settings editor's task terms, full-backup plan and "Wybrane zadania".
  http_->Post("/api/station/term", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return ProposedTerm(body, setup_.catalogs()->CurrentTime());
    });
  });
  http_->Post("/api/station/plan", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return FullBackupPlanView(body, setup_.catalogs()->CurrentTime());
    });
  });
  http_->Post("/api/tasks/save", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return SaveSelectedTasksFromConsole(*setup_.catalogs(), setup_.peers, body);
    });
  });
  http_->Get("/api/templates",
             [this](R, A a) { SendJson(a, 200, TemplatesView(*setup_.catalogs())); });
  http_->Get("/api/template", [this](R q, A a) {
    try {
      SendJson(a, 200, TemplateEditView(*setup_.catalogs(), q.get_param_value("name")));
    } catch (const EVTXBase& e) {
      SendError(a, 404, e.what());
    }
  });
  http_->Post("/api/templates/save", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return SaveTemplatesFromConsole(*setup_.catalogs(), body);
    });
  });
  http_->Get("/api/replication", [this](R q, A a) {
    const std::string kind = q.get_param_value("kind");
    try {
      SendJson(a, 200, ReplicationView(*setup_.catalogs(), kind.empty() ? 1 : std::stoi(kind)));
    } catch (const std::logic_error&) {  // not a number
      SendError(a, 400, "Brak określonego typu replikacji.");
    } catch (const EVTXBase& e) {
      SendError(a, 400, e.what());
    }
  });
  http_->Post("/api/replication/schedule", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return SaveReplicationSchedule(*setup_.catalogs(), body);
    });
  });
  http_->Post("/api/replication/mode", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return SaveReplicationMode(*setup_.catalogs(), body);
    });
  });
  http_->Post("/api/station/delete", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return DeleteStationsFromConsole(*setup_.catalogs(), setup_.peers, body);
    });
  });
  http_->Post("/api/tasks/delete", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return DeleteTasksFromConsole(*setup_.catalogs(), setup_.peers, body);
    });
  });
  http_->Get("/api/passwords",
             [this](R, A a) { SendJson(a, 200, passwords_.Rows(*setup_.catalogs())); });
  http_->Post("/api/passwords/save", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return passwords_.Save(*setup_.catalogs(), body);
    });
  });
  // "Przetestuj" of the command editor and its response window.
  http_->Post("/api/command/test", [this](R q, A a) {
    Change(q, a, [this, owner = CookieValue(q, kCookieName)](const nlohmann::json& body) {
      return command_tests_.Start(owner, body);
    });
  });
  http_->Get("/api/command/output", [this](R q, A a) {
    try {
      SendJson(
          a, 200,
          command_tests_.Output(CookieValue(q, kCookieName), std::stoull(q.get_param_value("test")),
                                std::stoull(q.get_param_value("from"))));
    } catch (const std::logic_error&) {  // not a number
      SendError(a, 400, "Niepoprawne zapytanie: oczekiwano numeru testu.");
    } catch (const EVTXBase& e) {
      SendError(a, 404, e.what());
    }
  });
  http_->Post("/api/command/close", [this](R q, A a) {
    Change(q, a, [this, owner = CookieValue(q, kCookieName)](const nlohmann::json& body) {
      command_tests_.Close(owner, body.value("test", uint64_t{0}));
      return nlohmann::json::object();
    });
  });
  http_->Get("/api/events", [this](R q, A a) { Events(q, a); });
  // "Monitor sieci", the program's close and the information window.
  http_->Get("/api/monitor",
             [this](R, A a) { SendJson(a, 200, monitor_.View(*setup_.catalogs())); });
  http_->Post("/api/server/running", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return monitor_.SetRunning(body.value("on", false));
    });
  });
  http_->Get("/api/station/tasks", [this](R q, A a) {
    Change(q, a, [this, &q](const nlohmann::json&) {
      return StationTaskChoices(*setup_.catalogs(), q.get_param_value("name"));
    });
  });
  http_->Post("/api/program/close", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return monitor_.Close(setup_.catalogs()->Database(), body);
    });
  });
  http_->Get("/api/about", [this](R, A a) { SendJson(a, 200, monitor_.About()); });
  http_->Get("/api/startup-notes", [this](R, A a) { SendJson(a, 200, monitor_.StartupNotes()); });
  RouteOptions();
  http_->Get("/api/questions", [this](R q, A a) {
    SendJson(a, 200, questions_.Pending(CookieValue(q, kCookieName)));
  });
  http_->Post("/api/questions/answer", [this](R q, A a) {
    Change(q, a, [this, session = CookieValue(q, kCookieName)](const nlohmann::json& body) {
      return questions_.AnswerFromConsole(session, body);
    });
  });
  http_->set_exception_handler([](R, A a, std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      SendError(a, 500, e.what());
    } catch (...) {
      SendError(a, 500, "Błąd wewnętrzny konsoli.");
    }
  });
}

// "Ustawienia" and the long operations the console starts on the server.
void ConsoleServer::RouteOptions() {
  using R = const httplib::Request&;
  using A = httplib::Response&;
  http_->Get("/api/options", [this](R, A a) {
    SendJson(a, 200,
             OptionsView(*setup_.catalogs(), !setup_.password_hash().empty(), setup_.options));
  });
  http_->Post("/api/options", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return SaveOptions(*setup_.catalogs(), body, setup_.options);
    });
  });
  http_->Post("/api/options/password", [this](R q, A a) {
    Change(q, a, [this, &q](const nlohmann::json& body) {
      nlohmann::json answer = ChangeConsolePassword(body, setup_.password_hash(), guard_,
                                                    q.remote_addr, setup_.options);
      sessions_.CloseAllBut(CookieValue(q, kCookieName));
      return answer;
    });
  });
  http_->Post("/api/options/store", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      return ChangeStore(*setup_.catalogs(), body, operations_, setup_.options, setup_.catalogs);
    });
  });
  http_->Get("/api/operation", [this](R q, A a) {
    try {
      SendJson(a, 200, operations_.Status(std::stoll(q.get_param_value("id"))));
    } catch (const std::logic_error&) {
      SendError(a, 400, "Niepoprawny numer operacji.");
    } catch (const EVTXBase& e) {
      SendError(a, 404, e.what());
    }
  });
  http_->Post("/api/operation/cancel", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      operations_.Cancel(body.value("id", int64_t{0}));
      return nlohmann::json::object();
    });
  });
  http_->Post("/api/operation/pause", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      operations_.Pause(body.value("id", int64_t{0}), body.value("paused", false));
      return nlohmann::json::object();
    });
  });
}

// Lets a request through to its route (true), or answers it here: nothing but the sign-in
// page and its files without a session, nothing that changes state without the session's
// CSRF token.
bool ConsoleServer::Gate(const httplib::Request& request, httplib::Response& response) {
  const std::string& path = request.path;
  bool api = path.starts_with("/api/");
  if (setup_.password_hash().empty() && !LoopbackHost(request)) {
    SendError(response, 403,
              "Odmowa: bez hasła administratora konsola odpowiada tylko pod adresem "
              "127.0.0.1 lub localhost.");
    return false;
  }
  if (path == "/api/session" || (!api && kPublicFiles.contains(path))) return true;
  std::optional<ConsoleSession> session = SessionOf(request);
  if (!session) {
    if (api) {
      SendError(response, 401, "Wymagane zalogowanie do konsoli.");
    } else {
      response.status = 303;
      response.set_header("Location", "/signin.html");
    }
    return false;
  }
  if (StateChanging(request) && !SameSecret(request.get_header_value(kCsrfHeader), session->csrf)) {
    SendError(response, 403, "Odmowa: brak poprawnego tokenu CSRF w zapytaniu.");
    return false;
  }
  return true;
}

std::optional<ConsoleSession> ConsoleServer::SessionOf(const httplib::Request& request) {
  std::string token = CookieValue(request, kCookieName);
  if (token.empty()) return std::nullopt;
  return sessions_.Find(token);
}

std::string ConsoleServer::CookieAttributes() const {
  return std::string("; Path=/; HttpOnly; SameSite=Strict") + (tls_ ? "; Secure" : "");
}

void ConsoleServer::OpenSession(httplib::Response& response) {
  ConsoleSession session = sessions_.Open();
  response.set_header("Set-Cookie",
                      std::string(kCookieName) + "=" + session.token + CookieAttributes());
  SendJson(response, 200, {{"ok", true}, {"csrf", session.csrf}});
}

void ConsoleServer::SessionState(const httplib::Request& request, httplib::Response& response) {
  std::optional<ConsoleSession> session = SessionOf(request);
  nlohmann::json state = {{"signed_in", session.has_value()},
                          {"password_set", !setup_.password_hash().empty()},
                          {"version", OwnVersion()}};
  if (session) state["csrf"] = session->csrf;
  SendJson(response, 200, state);
}

void ConsoleServer::SignIn(const httplib::Request& request, httplib::Response& response) {
  std::optional<nlohmann::json> body = JsonBody(request);
  if (!SameOrigin(request) ||
      !request.get_header_value("Content-Type").starts_with("application/json") || !body)
    return SendError(response, 400, "Niepoprawne zapytanie logowania.");
  const std::string& address = request.remote_addr;
  if (int64_t wait = guard_.SecondsToWait(address); wait > 0)
    return SendError(response, 429,
                     FormatText("Zbyt wiele nieudanych prób logowania. Spróbuj ponownie za %D s.",
                                {static_cast<int32_t>(wait)}));
  std::string stored = setup_.password_hash();
  if (stored.empty()) {
    if (!Loopback(address) || !FromServersOwnUser(request))
      return SendError(response, 403, kNoPasswordRefusal);
    return OpenSession(response);
  }
  std::string password = body->contains("password") && (*body)["password"].is_string()
                             ? (*body)["password"].get<std::string>()
                             : std::string();
  if (!CheckConsolePassword(stored, password)) {
    guard_.Failed(address);
    return SendError(response, 401, "Nieprawidłowe hasło.");
  }
  guard_.Succeeded(address);
  OpenSession(response);
}

void ConsoleServer::SignOut(const httplib::Request& request, httplib::Response& response) {
  sessions_.Close(CookieValue(request, kCookieName));
  questions_.SessionEnded(CookieValue(request, kCookieName));
  response.set_header("Set-Cookie",
                      std::string(kCookieName) + "=" + CookieAttributes() + "; Max-Age=0");
  SendJson(response, 200, {{"ok", true}});
}

void ConsoleServer::RunOperation(const std::string& name, const httplib::Request& request,
                                 httplib::Response& response) {
  auto found = setup_.operations.find(name);
  if (found == setup_.operations.end())
    return SendError(response, 404, "Nieznana operacja: " + name);
  std::optional<nlohmann::json> body = JsonBody(request);
  if (!body) return SendError(response, 400, "Niepoprawne zapytanie: oczekiwano obiektu JSON.");
  (*body)["op"] = name;
  try {
    auto asking = setup_.asking_operations.find(name);
    nlohmann::json answer =
        asking == setup_.asking_operations.end()
            ? found->second(*body)
            : asking->second(*body, questions_.SourceFor(CookieValue(request, kCookieName)));
    if (!answer.is_object()) answer = nlohmann::json::object({{"result", answer}});
    answer["ok"] = true;
    SendJson(response, 200, answer);
  } catch (const std::exception& e) {
    SendError(response, 422, e.what());
  }
}

void ConsoleServer::RunSelection(bool start, const httplib::Request& request,
                                 httplib::Response& response) {
  std::optional<nlohmann::json> body = JsonBody(request);
  std::vector<std::string> selection;
  try {
    if (!body) throw std::invalid_argument("body");
    selection = body->value("selection", std::vector<std::string>());
  } catch (const std::exception&) {
    return SendError(response, 400, "Niepoprawne zapytanie: oczekiwano listy stacji.");
  }
  SelectionResult result =
      start ? StartBackups(selection, setup_.peers, setup_.operations.at("backup.start"),
                           [this] {
                             std::unique_lock guard(change_lock_);
                             change_ready_.wait_for(guard, kStartCheckDelay,
                                                    [this] { return stopping_.load(); });
                           })
            : CancelBackups(selection, setup_.peers, setup_.operations.at("backup.cancel"));
  SendJson(response, 200, {{"ok", true}, {"done", result.done}, {"problems", result.problems}});
}

namespace {

std::optional<LogFilter> LogFilterOf(const httplib::Request& request) {
  return vtx::LogFilterOf([&](const std::string& name) -> std::optional<std::string> {
    if (!request.has_param(name)) return std::nullopt;
    return request.get_param_value(name);
  });
}

}  // namespace

void ConsoleServer::Log(const httplib::Request& request, httplib::Response& response) {
  std::optional<LogFilter> filter = LogFilterOf(request);
  if (!filter) return SendError(response, 400, "Niepoprawny filtr dziennika.");
  SendJson(response, 200, LogPage(setup_.catalogs()->Database(), *filter));
}

void ConsoleServer::ExportLog(const httplib::Request& request, httplib::Response& response) {
  std::optional<LogFilter> filter = LogFilterOf(request);
  if (!filter) return SendError(response, 400, "Niepoprawny filtr dziennika.");
  std::optional<LogExportFormat> format =
      LogExportFormatNamed(request.has_param("format") ? request.get_param_value("format") : "txt");
  if (!format) return SendError(response, 400, "Nieznany typ pliku eksportu.");
  response.set_header("Content-Disposition", "attachment; filename=\"dziennik." +
                                                 std::string(LogExportExtension(*format)) + "\"");
  response.set_content(LogExport(setup_.catalogs()->Database(), *filter, *format),
                       std::string(LogExportContentType(*format)));
}

// ---- the task table's and the event log's filters ----------------------------------------

void ConsoleServer::RouteViews() {
  using R = const httplib::Request&;
  using A = httplib::Response&;
  http_->Get("/api/tasks", [this](R q, A a) {
    std::optional<TaskFilter> filter = TaskFilterOf(
        q.get_param_value("delta"), q.get_param_value("last"), q.get_param_value("next"));
    if (!filter) return SendError(a, 400, "Niepoprawny filtr zadań.");
    SendJson(a, 200, TasksView(*setup_.catalogs(), setup_.peers, *filter));
  });
  http_->Get("/api/log/tasks",
             [this](R, A a) { SendJson(a, 200, LogTaskChoices(setup_.catalogs()->Database())); });
  http_->Get("/api/filters", [](R, A a) {
    nlohmann::json ranges = nlohmann::json::array(), events = nlohmann::json::array();
    for (const DateRangeChoice& c : DateRangeChoices())
      ranges.push_back({{"name", c.name}, {"caption", c.caption}, {"future", c.future}});
    for (int i = 0; i < kLogEventChoices; ++i) events.push_back(LogEventCaption(i));
    SendJson(a, 200, {{"ranges", ranges}, {"events", events}});
  });
  http_->Get("/api/log/flow", [this](R, A a) {
    SendJson(a, 200, {{"flow", GetSettingBool(setup_.catalogs()->Database(), "FLOWEVENTS")}});
  });
  http_->Post("/api/log/flow", [this](R q, A a) {
    Change(q, a, [this](const nlohmann::json& body) {
      const bool flow = body.value("flow", true);
      SetSettingBool(setup_.catalogs()->Database(), "FLOWEVENTS", flow);
      return nlohmann::json{{"flow", flow}};
    });
  });
}

void ConsoleServer::Change(const httplib::Request& request, httplib::Response& response,
                           const std::function<nlohmann::json(const nlohmann::json&)>& work) {
  std::optional<nlohmann::json> body = JsonBody(request);
  if (!body) return SendError(response, 400, "Niepoprawne zapytanie: oczekiwano obiektu JSON.");
  try {
    nlohmann::json answer = work(*body);
    answer["ok"] = true;
    SendJson(response, 200, answer);
  } catch (const EStationEditConflict& e) {
    SendError(response, 409, e.what());
  } catch (const std::exception& e) {
    SendError(response, 422, e.what());
  }
}

// One notification queue for the whole console: at each tick what came is turned into one
// change, which every open event stream sends on.
void ConsoleServer::Tick(std::stop_token stop) {
  std::unique_ptr<Subscription> subscription = setup_.bus.Subscribe();
  auto next = std::chrono::steady_clock::now() + kTick;
  std::vector<Notification> arrived;
  // Progress goes out with the tick while it changes (the elapsed time does each second a
  // backup runs), never once per packet.
  nlohmann::json progress_sent = ProgressView(setup_.peers);
  uint64_t questions_sent = questions_.Version();
  while (!stop.stop_requested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (left.count() > 0) {
      if (auto n = subscription->Queue().Pop(left, stop)) arrived.push_back(std::move(*n));
      continue;
    }
    next += kTick;
    rates_.Tick(setup_.peers);
    nlohmann::json progress = ProgressView(setup_.peers);
    bool progress_changed = progress != progress_sent;
    bool monitor_changed = monitor_.Changed();
    // The event only says that questions came or went: each page fetches its own session's.
    questions_.KeepSessions([this](const std::string& token) { return sessions_.Alive(token); });
    uint64_t questions = questions_.Version();
    bool questions_changed = questions != questions_sent;
    if (arrived.empty() && !progress_changed && !monitor_changed && !questions_changed) continue;
    {
      std::lock_guard guard(change_lock_);
      change_.sequence++;
      change_.event = ChangeEvent(arrived);
      if (progress_changed) change_.event["progress"] = progress;
      if (monitor_changed) change_.event["monitor"] = true;
      if (questions_changed) change_.event["questions"] = questions;
    }
    questions_sent = questions;
    progress_sent = std::move(progress);
    arrived.clear();
    change_ready_.notify_all();
  }
}

void ConsoleServer::Events(const httplib::Request& request, httplib::Response& response) {
  if (streams_.fetch_add(1) >= kMaxEventStreams) {
    streams_.fetch_sub(1);
    return SendError(response, 503, "Zbyt wiele otwartych okien konsoli.");
  }
  uint64_t seen;
  {
    std::lock_guard guard(change_lock_);
    seen = change_.sequence;
  }
  auto last_write =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  response.set_header("X-Accel-Buffering", "no");
  response.set_chunked_content_provider(
      "text/event-stream",
      [this, seen, last_write, token = CookieValue(request, kCookieName)](
          size_t, httplib::DataSink& sink) mutable {
        // A session that ended (signed out, idle too long) ends its stream too.
        if (!sessions_.Alive(token)) return false;
        std::string text;
        {
          std::unique_lock guard(change_lock_);
          change_ready_.wait_for(guard, kTick,
                                 [&] { return stopping_ || change_.sequence != seen; });
          if (stopping_) return false;
          if (change_.sequence != seen) {
            seen = change_.sequence;
            text = "event: change\ndata: " + change_.event.dump() + "\n\n";
          }
        }
        auto now = std::chrono::steady_clock::now();
        if (text.empty() && now - *last_write >= kStreamPing) text = ": ping\n\n";
        if (text.empty()) return sink.is_writable();
        *last_write = now;
        return sink.write(text.data(), text.size());
      },
      [this](bool) { streams_.fetch_sub(1); });
}

}  // namespace vtx
