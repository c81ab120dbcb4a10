// "Monitor sieci" of the console and the main window's own actions: the server information
// list, "Uruchom" and "Zatrzymaj", the task choice of "Archiwizuj teraz wybraną stację", the
// close of the program with its checks, and the information window ("O programie" and the
// notes of this run's start).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/date_time.h"
#include "server/app/server_controller.h"
#include "server/catalog/catalog_layer.h"

namespace vtx {

// What the information list shows of the server, read on any thread.
struct MonitorState {
  ServerStatus status = ServerStatus::kStopped;
  TDateTime last_start = 0;  // 0: the TCP server has not started in this run
  std::string host;
  std::vector<std::string> addresses;
  uint16_t port = kDefaultServerPort;
  size_t workers = 0;             // registered in the worker registry
  size_t connection_threads = 0;  // held by the TCP server
  int64_t read_rate = 0;          // bytes per second, the transfer counter's
  bool restart_needed = false;    // a stop had to stop preparations of backups

  bool operator==(const MonitorState&) const = default;
};

// What the console may do with the server: narrow, so that a console runs without one too.
struct ServerControl {
  std::function<MonitorState()> state;
  // Starts or stops the TCP server with the scheduler on the controller's thread.
  std::function<std::future<void>(bool on)> set_running;
  std::function<bool()> writing_medium;
  std::function<void()> request_close;  // ends the program as its stop signal does
  std::string help_url;
};

ServerControl ControlOf(ServerController& controller, std::string help_url);

// "Aktywnych połączeń": the registered workers, and when the TCP server holds a different
// number of connections, " (w toku:" and the difference.
std::string ActiveConnectionsText(size_t workers, size_t connection_threads);
// "Nieaktywnych połączeń": the stations not connected, never below 0.
std::string InactiveConnectionsText(size_t stations, size_t workers);

// The information list: rows of caption and value, with the state the buttons follow.
nlohmann::json MonitorView(const MonitorState& state, size_t stations);

// Stations of the station table (templates and hidden stations left out).
size_t DisplayedStationCount(TVTXDBAbstractionLayer& db);

// "Archiwizuj teraz wybraną stację": the station's tasks by display name, the default first.
nlohmann::json StationTaskChoices(TVTXDBAbstractionLayer& db, const std::string& station);

inline constexpr char kRunningRefusalTitle[] = "Serwer jest uruchomiony";
inline constexpr char kRunningRefusalText[] = "Zatrzymaj serwer i spróbuj ponownie";
inline constexpr char kMediumQuestionTitle[] = "Morva Backup System - Server";
inline constexpr char kMediumQuestionText[] =
    "VTX Server wykonuje operację zapisu na nośnik optyczny lub nośnik taśmowy. Zamknięcie "
    "programu w tym momencie może doprowadzić do błędu zapisu i uszkodzenia struktury "
    "nośnika.\n\r\n\rPolecenie \"Przerwij\" przerywa zamykanie programu (Zalecane).";

// Whether the program may close now: {"refused": box}, {"question": box} (Abort, Retry,
// Ignore) or {"ready": true}. A stop still under way counts as running.
nlohmann::json CloseDecision(bool dont_close_if_active, ServerStatus status, bool writing_medium,
                             bool ignore_medium);

class ConsoleMonitor {
 public:
  // How long a request to start or stop waits for it before the page follows by itself.
  static constexpr std::chrono::milliseconds kSwitchWait{2000};

  ConsoleMonitor(ServerControl control, std::vector<std::string> startup_notes,
                 std::chrono::milliseconds switch_wait = kSwitchWait);

  nlohmann::json View(TVTXDBAbstractionLayer& db) const;
  // For the console's tick alone: true when the list changed since the last call.
  bool Changed();
  // {"pending": true} while the start or stop goes on past kSwitchWait or an earlier one
  // still does; raises EVTXException without a server.
  nlohmann::json SetRunning(bool on);
  // {"confirmed": bool, "ignore_medium": bool}: the checks, then (when confirmed and nothing
  // stands in the way) the program's end: {"closing": true}.
  nlohmann::json Close(TVTXDataBase& catalog, const nlohmann::json& request);

  nlohmann::json About() const;
  nlohmann::json StartupNotes() const;
  // A note callback that keeps each note for StartupNotes and passes it on to `forward`.
  std::function<void(const std::string&)> KeepingNotes(
      std::function<void(const std::string&)> forward);

 private:
  MonitorState State() const;

  const ServerControl control_;
  const std::chrono::milliseconds switch_wait_;
  mutable std::mutex lock_;
  std::vector<std::string> notes_;
  std::shared_future<void> switching_;
  std::optional<MonitorState> shown_;  // the tick's alone
};

}  // namespace vtx
