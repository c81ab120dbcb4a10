#include "server/app/console_monitor.h"

#include "base/comma_text.h"
#include "base/errors.h"
#include "common/version.h"
#include "platform/host_identity.h"
#include "server/catalog/catalog_startup.h"
#include "server/catalog/settings_row.h"
#include "server/model/task_helper.h"
#include "server/net/transfer_counter.h"

namespace vtx {
namespace {

constexpr char kNoData[] = "<brak danych>";
constexpr char kNotStarted[] = "- - -";
constexpr char kProgramCaption[] = "Morva Backup System - Server";

const char* StatusText(ServerStatus status) {
  switch (status) {
    case ServerStatus::kRunning:
      return "Uruchomiony";
    case ServerStatus::kStopping:
      return "Zatrzymywanie...";
    default:
      return "Zatrzymany";
  }
}

const char* StatusName(ServerStatus status) {
  switch (status) {
    case ServerStatus::kRunning:
      return "running";
    case ServerStatus::kStopping:
      return "stopping";
    default:
      return "stopped";
  }
}

bool EveryAddress(const std::string& address) {
  return address.empty() || address == "0.0.0.0" || address == "::";
}

// What the counter reports to whoever shows it: the limit while the rate is above it.
int64_t ShownRate(const TTransfCounter& counter) {
  int64_t rate = counter.Rate(), limit = counter.Limit();
  return limit > 0 && rate > limit ? limit : rate;
}

nlohmann::json Box(const char* title, const char* text) {
  return {{"title", title}, {"text", text}};
}

}  // namespace

ServerControl ControlOf(ServerController& controller, std::string help_url) {
  ServerControl control;
  control.state = [&controller] {
    MonitorState state;
    state.status = controller.Status();
    state.last_start = controller.LastStart();
    if (state.last_start != 0) {
      state.host = ComputerName();
      const std::string& listen = controller.ListenAddress();
      state.addresses = EveryAddress(listen) ? LocalAddresses() : std::vector<std::string>{listen};
    }
    state.port = controller.ListenPort();
    state.workers = controller.Peers().Count();
    state.connection_threads = controller.ConnectionThreads();
    state.read_rate = ShownRate(controller.Counter());
    state.restart_needed = controller.RestartNeeded();
    return state;
  };
  control.set_running = [&controller](bool on) { return controller.SetServerRunningLater(on); };
  control.writing_medium = [&controller] { return controller.WritingMedium(); };
  control.request_close = [&controller] { controller.RequestClose(); };
  control.help_url = std::move(help_url);
  return control;
}

std::string ActiveConnectionsText(size_t workers, size_t connection_threads) {
  std::string text = std::to_string(workers);
  if (connection_threads != workers)
    text +=
        " (w toku:" +
        std::to_string(static_cast<int64_t>(connection_threads) - static_cast<int64_t>(workers)) +
        ")";
  return text;
}

std::string InactiveConnectionsText(size_t stations, size_t workers) {
  return std::to_string(stations > workers ? stations - workers : 0);
}

nlohmann::json MonitorView(const MonitorState& state, size_t stations) {
  bool started = state.last_start != 0;
  bool running = state.status == ServerStatus::kRunning;
  std::string host = started && !state.host.empty() ? state.host : kNoData;
  std::string addresses = started ? WriteCommaText(state.addresses) : kNoData;
  nlohmann::json rows = nlohmann::json::array({
      {{"name", "Nazwa komputera (serwer)"}, {"value", host}},
      {{"name", "Adres IP"}, {"value", addresses}},
      {{"name", "Port TCP"}, {"value", std::to_string(state.port)}},
      {{"name", "Uruchomienie"}, {"value", running ? DateTimeText(state.last_start) : kNotStarted}},
      {{"name", "Status"}, {"value", StatusText(state.status)}},
      {{"name", "Aktywnych połączeń"},
       {"value", ActiveConnectionsText(state.workers, state.connection_threads)}},
      {{"name", "Nieaktywnych połączeń"},
       {"value", InactiveConnectionsText(stations, state.workers)}},
      {{"name", "Szybkość odczytu"},
       {"value", started ? ReadSpeedText(state.read_rate) : std::string(kNoData)}},
  });
  return {{"rows", rows},
          {"status", StatusName(state.status)},
          {"running", running},
          {"restart_needed", state.restart_needed}};
}

size_t DisplayedStationCount(TVTXDBAbstractionLayer& db) {
  size_t count = 0;
  for (std::optional<std::string> name = db.StationAfter(std::nullopt); name;
       name = db.StationAfter(name))
    if (!name->starts_with(".") && db.SelectStation(*name) && db.Displayed()) ++count;
  return count;
}

nlohmann::json StationTaskChoices(TVTXDBAbstractionLayer& db, const std::string& station) {
  if (station.empty() || station.starts_with(".") || !db.SelectStation(station) || !db.Displayed())
    throw EVTXException(0, "Nie ma stacji " + station + ".");
  TTaskHelper helper;
  helper.Assign(db.LoadSettings().Tasks);
  nlohmann::json tasks = nlohmann::json::array();
  for (helper.First(); !helper.Eof(); helper.Next())
    tasks.push_back({{"display", helper.DisplayName()}, {"task", helper.Current().TaskName}});
  return {{"station", db.SelectedName()}, {"tasks", tasks}};
}

nlohmann::json CloseDecision(bool dont_close_if_active, ServerStatus status, bool writing_medium,
                             bool ignore_medium) {
  if (dont_close_if_active && status != ServerStatus::kStopped)
    return {{"refused", Box(kRunningRefusalTitle, kRunningRefusalText)}};
  if (writing_medium && !ignore_medium)
    return {{"question", Box(kMediumQuestionTitle, kMediumQuestionText)}};
  return {{"ready", true}};
}

ConsoleMonitor::ConsoleMonitor(ServerControl control, std::vector<std::string> startup_notes,
                               std::chrono::milliseconds switch_wait)
    : control_(std::move(control)), switch_wait_(switch_wait), notes_(std::move(startup_notes)) {}

MonitorState ConsoleMonitor::State() const {
  return control_.state ? control_.state() : MonitorState{};
}

nlohmann::json ConsoleMonitor::View(TVTXDBAbstractionLayer& db) const {
  return MonitorView(State(), DisplayedStationCount(db));
}

bool ConsoleMonitor::Changed() {
  MonitorState state = State();
  if (shown_ == state) return false;
  shown_ = std::move(state);
  return true;
}

nlohmann::json ConsoleMonitor::SetRunning(bool on) {
  if (!control_.set_running) throw EVTXException(0, "Błąd wewnętrzny SA01");
  std::shared_future<void> switching;
  {
    std::lock_guard guard(lock_);
    bool busy = switching_.valid() &&
                switching_.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
    if (busy) return {{"pending", true}};
    switching_ = control_.set_running(on).share();
    switching = switching_;
  }
  bool done = switching.wait_for(switch_wait_) == std::future_status::ready;
  return {{"pending", !done}};
}

nlohmann::json ConsoleMonitor::Close(TVTXDataBase& catalog, const nlohmann::json& request) {
  bool ignore_medium = request.value("ignore_medium", false);
  bool writing = control_.writing_medium && control_.writing_medium();
  nlohmann::json decision = CloseDecision(GetSettingBool(catalog, "DONTCLOSEIFACTIVE"),
                                          State().status, writing, ignore_medium);
  if (!decision.contains("ready") || !request.value("confirmed", false)) return decision;
  if (!control_.request_close) throw EVTXException(0, "Błąd wewnętrzny SA01");
  control_.request_close();
  return {{"closing", true}};
}

nlohmann::json ConsoleMonitor::About() const {
  std::vector<std::string> lines = {kProgramCaption, "Wersja " + OwnVersion()};
  if (!control_.help_url.empty()) lines.push_back("Pomoc: " + control_.help_url);
  return {{"caption", kProgramCaption}, {"lines", lines}};
}

nlohmann::json ConsoleMonitor::StartupNotes() const {
  std::lock_guard guard(lock_);
  return {{"caption", std::string(kStartupCaption)}, {"lines", notes_}};
}

std::function<void(const std::string&)> ConsoleMonitor::KeepingNotes(
    std::function<void(const std::string&)> forward) {
  return [this, forward = std::move(forward)](const std::string& text) {
    {
      std::lock_guard guard(lock_);
      notes_.push_back(text);
    }
    if (forward) forward(text);
  };
}

}  // namespace vtx
