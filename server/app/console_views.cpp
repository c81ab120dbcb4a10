#include "server/app/console_views.h"

#include <algorithm>
#include <set>

#include "base/date_time.h"
#include "base/strings.h"
#include "server/catalog/catalog_views.h"
#include "server/model/server_schedule.h"

namespace vtx {
namespace {

constexpr TDateTime kFirstShownTerm = 28267;
constexpr TDateTime kLastShownTerm = 73192.3333333333;
constexpr int kScanStep = 500;

// "ddddd t": the date and the time to the minute.
std::string TermText(TDateTime term) {
  if (term < kFirstShownTerm) return "---";
  return DateTimeText(term).substr(0, 16);
}

std::optional<PeerSnapshot> SnapshotOf(const TWorkerPeerList& peers, const std::string& name) {
  WorkerPeerRef peer = peers.Find(name);
  if (!peer) return std::nullopt;
  return PeerSnapshot{peer->GetState(), peer->Ip(),      peer->Version(),
                      peer->TaskName(), peer->Caption(), peer->LastLevel()};
}

nlohmann::json TaskRow(const TTask& task, const std::optional<PeerSnapshot>& peer, TDateTime now) {
  TaskViewFields f = MakeTaskViewFields(peer, task.TaskName, task.ScheduleType, task.NextTerm, now);
  bool scheduled = task.ScheduleType != stOnDemand;
  bool next_shown = scheduled && task.NextTerm >= kFirstShownTerm && task.NextTerm < kLastShownTerm;
  return {{"task", task.TaskName},
          {"status", f.Status},
          {"running", f.Running},
          {"last_term", TermText(task.LastTerm)},
          {"delta", f.Delta},
          {"delta_text", scheduled ? DeltaText(f.Delta) : std::string("---")},
          {"overdue", scheduled && f.Delta <= 0 && !f.Running},
          {"next_term", next_shown ? TermText(task.NextTerm) : std::string("---")},
          {"type", task.BackType},
          {"type_text", std::string(BackTypeCaptions[std::min<int>(task.BackType, btDelta)])},
          {"schedule", TaskScheduleCaption(task)},
          {"bos", task.BackOnShutdown},
          {"default", task.TaskDefault}};
}

nlohmann::json StationRow(TVTXDBAbstractionLayer& db, const std::string& name,
                          const TWorkerPeerList& peers, const TWarList& warnings, TDateTime now) {
  TSettings settings = db.LoadSettings();
  std::optional<PeerSnapshot> peer = SnapshotOf(peers, name);
  StationViewFields f = MakeStationViewFields(peer, settings.Active, warnings.Contains(name));
  nlohmann::json tasks = nlohmann::json::array();
  for (const TTask& task : settings.Tasks) tasks.push_back(TaskRow(task, peer, now));
  return {{"station", name},
          {"status", f.STATUS},
          {"caption", f.CAPTION},
          {"description", settings.DESCRIPT},
          {"active", settings.Active},
          {"connected", peer.has_value()},
          {"ip", f.IP},
          {"version", f.VERSION},
          {"tasks", tasks}};
}

// The lower case of the Latin letters of Latin-1 and Latin Extended-A (Polish among them);
// other characters stay as they are.
char32_t LowerLatin(char32_t c) {
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  bool even_upper = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((even_upper && c % 2 == 0) || (odd_upper && c % 2 == 1)) return c + 1;
  return c;
}

// For matching only: two-byte sequences of those letters keep their length, so the text
// stays valid UTF-8.
std::string FoldCase(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char b = out[i];
    if (b < 0x80) {
      out[i] = static_cast<char>(LowerLatin(b));
    } else if ((b == 0xC3 || b == 0xC4 || b == 0xC5) && i + 1 < out.size() &&
               (static_cast<unsigned char>(out[i + 1]) & 0xC0) == 0x80) {
      unsigned char next = out[i + 1];
      char32_t lower = LowerLatin(((b & 0x1F) << 6) | (next & 0x3F));
      out[i] = static_cast<char>(0xC0 | (lower >> 6));
      out[i + 1] = static_cast<char>(0x80 | (lower & 0x3F));
      ++i;
    }
  }
  return out;
}

bool Matches(const LogRow& row, const LogFilter& filter, const std::string& lower_text) {
  if (!filter.station.empty() && !SameTextNoCase(row.name, filter.station)) return false;
  if (filter.level != 0 && row.level != filter.level) return false;
  if (!filter.task.empty() && !SameTextNoCase(row.task_name, filter.task)) return false;
  if (filter.group >= 0 && (row.kind < filter.group * 1000 || row.kind > filter.group * 1000 + 999))
    return false;
  return lower_text.empty() || FoldCase(row.text).find(lower_text) != std::string::npos;
}

nlohmann::json LogRowJson(const LogRow& row) {
  return {{"id", row.id},         {"station", row.name}, {"time", DateTimeText(row.time)},
          {"key_time", row.time}, {"level", row.level},  {"task", row.task_name},
          {"text", row.text},     {"kind", row.kind},    {"group", LogKindGroupName(row.kind)}};
}

const char* LevelName(int32_t level) {
  switch (level) {
    case 3000:
      return "Ostrzeżenie";
    case 5000:
      return "Błąd";
    default:
      return "Informacja";
  }
}

// Tabs and line breaks inside a value would split its line.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

// A value that a spreadsheet would take for a formula (a log text comes from workers and
// file names) is kept as text by a leading apostrophe.
std::string CsvField(const std::string& text) {
  std::string quoted = "\"";
  if (!text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos)
    quoted += '\'';
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string ExportLine(const LogRow& row, LogExportFormat format) {
  const std::string fields[] = {DateTimeText(row.time), LevelName(row.level),       row.name,
                                row.task_name,          LogKindGroupName(row.kind), row.text};
  std::string line;
  for (const std::string& field : fields) {
    if (!line.empty()) line += format == LogExportFormat::kCsv ? ";" : "\t";
    line += format == LogExportFormat::kCsv ? CsvField(field) : OneLine(field);
  }
  return line + (format == LogExportFormat::kCsv ? "\r\n" : "\n");
}

}  // namespace

std::string LogExport(TVTXDataBase& catalog, const LogFilter& filter, LogExportFormat format) {
  LogView view(catalog, LogViewKind::kEvents, filter.show_all);
  const std::string lower_text = FoldCase(filter.text);
  std::string text = format == LogExportFormat::kCsv ? "\xEF\xBB\xBF" : "";
  if (format == LogExportFormat::kCsv) {
    text += "\"Czas\";\"Poziom\";\"Stacja\";\"Zadanie\";\"Op.\";\"Zdarzenie\"\r\n";
  } else {
    text += "Czas\tPoziom\tStacja\tZadanie\tOp.\tZdarzenie\n";
  }
  std::vector<LogRow> page = view.Oldest(kScanStep);
  while (!page.empty()) {
    for (const LogRow& row : page)
      if (Matches(row, filter, lower_text)) text += ExportLine(row, format);
    if (page.size() < static_cast<size_t>(kScanStep)) break;
    page = view.After(KeyOf(page.back()), kScanStep);
  }
  return text;
}

nlohmann::json StationsView(TVTXDBAbstractionLayer& db, const TWorkerPeerList& peers,
                            const TWarList& warnings) {
  nlohmann::json rows = nlohmann::json::array();
  TDateTime now = db.CurrentTime();
  for (std::optional<std::string> name = db.StationAfter(std::nullopt); name;
       name = db.StationAfter(name)) {
    if (name->starts_with(".") || !db.SelectStation(*name) || !db.Displayed()) continue;
    rows.push_back(StationRow(db, db.SelectedName(), peers, warnings, now));
  }
  return {{"stations", rows}};
}

void WorkerReadRates::Tick(const TWorkerPeerList& peers) {
  std::set<uint64_t> seen;
  std::lock_guard guard(lock_);
  for (const WorkerPeerRef& peer : peers.Snapshot()) {
    Ring& ring = rings_[peer->Id()];
    ring.slots[ring.next] = peer->TakeBytesReceived();
    ring.next = (ring.next + 1) % kSlots;
    seen.insert(peer->Id());
  }
  std::erase_if(rings_, [&](const auto& item) { return !seen.contains(item.first); });
}

int64_t WorkerReadRates::KilobitsPerSecond(uint64_t peer_id) const {
  std::lock_guard guard(lock_);
  auto found = rings_.find(peer_id);
  if (found == rings_.end()) return 0;
  int64_t sum = 0;
  for (int64_t slot : found->second.slots) sum += slot;
  return sum / 9 / 1024 * 8;
}

nlohmann::json WorkersView(const TWorkerPeerList& peers, const WorkerReadRates& rates) {
  nlohmann::json rows = nlohmann::json::array();
  for (const WorkerPeerRef& peer : peers.Snapshot())
    rows.push_back({{"station", peer->Name()},
                    {"ip", peer->Ip()},
                    {"version", peer->Version()},
                    {"state", peer->GetState()},
                    {"task", peer->TaskName()},
                    {"read_kbps", rates.KilobitsPerSecond(peer->Id())}});
  return {{"workers", rows}};
}

nlohmann::json LogPage(TVTXDataBase& catalog, const LogFilter& filter) {
  LogView view(catalog, LogViewKind::kEvents, filter.show_all);
  std::string lower_text = FoldCase(filter.text);
  nlohmann::json rows = nlohmann::json::array();
  std::optional<LogKey> key = filter.before;
  bool older_left = true;
  for (int scanned = 0; scanned < kLogScanLimit && rows.size() < kLogPageRows;) {
    std::vector<LogRow> page = key ? view.Before(*key, kScanStep) : view.Newest(kScanStep);
    older_left = page.size() == static_cast<size_t>(kScanStep);
    // Pages come oldest first; the console lists newest first.
    for (auto it = page.rbegin(); it != page.rend() && rows.size() < kLogPageRows; ++it) {
      key = KeyOf(*it);
      ++scanned;
      if (Matches(*it, filter, lower_text)) rows.push_back(LogRowJson(*it));
    }
    if (!older_left) break;
  }
  nlohmann::json answer = {{"rows", rows}};
  bool stopped_early = rows.size() >= kLogPageRows || older_left;
  if (key && stopped_early) answer["more"] = {{"time", key->time}, {"id", key->id}};
  return answer;
}

nlohmann::json LogStationChoices(TVTXDBAbstractionLayer& db) {
  nlohmann::json names = nlohmann::json::array(
      {kLogServer, kLogHelper, kLogReplicatorHdd, kLogReplicatorOdd, kLogReplicatorMtd});
  for (std::optional<std::string> name = db.StationAfter(std::nullopt); name;
       name = db.StationAfter(name))
    if (!name->starts_with(".")) names.push_back(*name);
  return {{"stations", names}};
}

}  // namespace vtx
