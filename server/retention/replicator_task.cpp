#include "server/retention/replicator_task.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <typeinfo>

#include "base/strings.h"
#include "base/text_format.h"
#include "common/archive/archive_store.h"
#include "platform/file_io.h"
#include "platform/priority.h"
#include "server/catalog/catalog_database.h"
#include "server/retention/replication_copy.h"
#include "server/tasks/network_resources.h"
#include "server/tasks/script_events.h"

namespace vtx {
namespace {

constexpr char kUnknownKindText[] = "Brak określonego typu replikacji.";

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ArchivePattern(const std::string& folder, const std::string& station,
                           const std::string& task) {
  return JoinPath({folder, station + std::string(kStationFolderSuffix),
                   "(" + task + ")????????vtx?????????.zip"});
}

std::vector<std::string> ListPattern(const std::string& pattern,
                                     const std::function<void()>& check) {
  std::vector<std::string> list;
  ListArchives(FolderOf(pattern), NameOf(pattern), &list, true,
               [&](const std::string&) { check(); });
  return list;
}

bool StationChosen(const std::string& station, const ReplicationFilter& filter) {
  if (IsTemplateName(station)) return false;
  return filter.station.empty() || SameTextNoCase(station, filter.station);
}

void AddStationItems(TVTXDBAbstractionLayer& db, const std::string& station, int32_t kind,
                     const std::string& destination, const ReplicationFilter& filter,
                     std::vector<ReplicationItem>& items) {
  if (!db.SelectStation(station)) return;
  for (const TTask& task : db.LoadTasks()) {
    if (!filter.task.empty() && !SameTextNoCase(task.TaskName, filter.task)) continue;
    const int32_t value = TaskReplicationValue(task, kind);
    if (value == 0) continue;
    const std::string source =
        task.DestationFolder.empty() ? db.GetDestationFolder() : task.DestationFolder;
    ReplicationItem item{ArchivePattern(source, station, task.TaskName),
                         ArchivePattern(destination, station, task.TaskName), value};
    if (!SameTextNoCase(item.source_pattern, item.target_pattern)) items.push_back(item);
  }
}

}  // namespace

ReplicationKind SettingsKind(int32_t kind) {
  switch (kind) {
    case kReplicateRemote:
      return ReplicationKind::kRemote;
    case kReplicateDisc:
      return ReplicationKind::kDisc;
    case kReplicateTape:
      return ReplicationKind::kTape;
  }
  throw EReplication(kUnknownKindText);
}

std::string_view ReplicationLogName(int32_t kind) {
  switch (kind) {
    case kReplicateRemote:
      return kLogReplicatorHdd;
    case kReplicateDisc:
      return kLogReplicatorOdd;
    case kReplicateTape:
      return kLogReplicatorMtd;
  }
  throw EReplication(kUnknownKindText);
}

int32_t TaskReplicationValue(const TTask& task, int32_t kind) {
  switch (kind) {
    case kReplicateRemote:
      return task.RepRemote;
    case kReplicateDisc:
      return task.RepDisc;
    case kReplicateTape:
      return task.RepTape;
  }
  throw EReplication(kUnknownKindText);
}

std::vector<ReplicationItem> BuildReplicationItems(TVTXDBAbstractionLayer& db, int32_t kind,
                                                   const std::string& destination,
                                                   const ReplicationFilter& filter) {
  std::vector<std::string> stations;
  for (auto name = db.StationAfter(std::nullopt); name; name = db.StationAfter(name))
    if (StationChosen(*name, filter)) stations.push_back(*name);
  std::vector<ReplicationItem> items;
  for (const std::string& station : stations)
    AddStationItems(db, station, kind, destination, filter, items);
  return items;
}

std::string CheckedReplicationDestination(std::string_view destination) {
  const std::string path = Trim(destination);
  if (path.empty()) throw EReplication("Nie określono miejsca docelowego replikacji.");
  if (path.front() != '/')
    throw EReplication(FormatText(
        "Folder docelowy replikacji \"%S\" musi być podany jako ścieżka bezwzględna.", {path}));
  return path;
}

// ---- TReplicatorTask ----------------------------------------------------------------------

TReplicatorTask::TReplicatorTask(int32_t kind, ReplicatorEnvironment env, ReplicatorRequest request)
    : kind_(kind), env_(std::move(env)), request_(std::move(request)) {
  ReplicationLogName(kind_);  // an unknown kind fails here
}

void TReplicatorTask::CheckCancel(std::stop_token stop) const {
  if (stop.stop_requested()) throw EReplicationAborted();
}

void TReplicatorTask::Log(int32_t level, const std::string& text) {
  if (db_) db_->Log(ReplicationLogName(kind_), level, text, {}, 0, 0);
}

void TReplicatorTask::Notify(int32_t message) {
  if (env_.notify) env_.notify(message, kind_);
}

std::vector<std::string> TReplicatorTask::ScriptArguments() const {
  return {request_.filter.station, request_.filter.task, std::to_string(kind_), destination_};
}

std::string TReplicatorTask::RunEvent(std::string_view name, const std::vector<std::string>& args) {
  CatalogScriptLog log(*db_);
  std::string answer;
  ServerScript script;
  try {
    script = ReadServerScript(*db_);
  } catch (const std::exception&) {
    RunScriptEvent(*db_, *db_, name, args, &answer);  // logs why the script cannot be read
    return answer;
  }
  ScriptEventRun run;
  run.poll = [this] { CheckCancel(stop_); };
  RunScriptEvent(script, log, name, args, &answer, run);
  return answer;
}

void TReplicatorTask::Start(std::stop_token) {
  Notify(kNotifyReplicationStarted);
  Log(kLevelInformation, request_.filter.station.empty()
                             ? std::string("Replikacja w toku...")
                             : FormatText("Replikacja zadania %S %S w toku...",
                                          {request_.filter.station, request_.filter.task}));
  destination_ = db_->GetReplication(SettingsKind(kind_)).target;
  CheckDestination(destination_);
  if (env_.network && !env_.network->Reachable(destination_, *db_, *db_))
    throw EReplication(FormatText(
        "Miejsce docelowe replikacji %S jest niedostępne: zasób sieciowy nie jest podłączony.",
        {destination_}));
  RunEvent("BeforeReplication", ScriptArguments());
}

void TReplicatorTask::Finish() {
  Notify(kNotifyReplicationEnded);
  RunEvent("AfterReplication", ScriptArguments());
  Log(kLevelInformation, request_.filter.station.empty()
                             ? std::string("Replikacja zakończona.")
                             : FormatText("Replikacja zadania %S %S zakończona.",
                                          {request_.filter.station, request_.filter.task}));
}

bool TReplicatorTask::NoteFailure(const std::exception& e) {
  const auto* os = dynamic_cast<const EOSError*>(&e);
  const int code = os ? os->Error() : 0;
  Log(kLevelError, e.what());
  std::vector<std::string> args = ScriptArguments();
  args.push_back(std::to_string(code));
  const std::string answer = RunEvent("OnReplicationError", args);
  const std::string failure = std::string(typeid(e).name()) + "\n" + e.what();
  const bool repeated = failure == last_failure_;
  last_failure_ = failure;
  return repeated || SameTextNoCase(Trim(answer), "true");
}

void TReplicatorTask::RunItems(std::stop_token stop) {
  for (const ReplicationItem& item :
       BuildReplicationItems(*db_, kind_, destination_, request_.filter)) {
    CheckCancel(stop);
    try {
      ReplicateItem(item, stop);
    } catch (const EReplicationAborted&) {
      throw;
    } catch (const std::exception& e) {
      if (NoteFailure(e)) return;
    }
  }
}

void TReplicatorTask::Run(std::stop_token stop) {
  stop_ = stop;
  SetCurrentThreadPriority(kPriorityLowest);
  try {
    db_ = env_.open_catalog();
  } catch (const std::exception&) {
    return;  // without a catalog there is nowhere to say anything
  }
  try {
    Start(stop);
    RunItems(stop);
  } catch (const EReplicationAborted& e) {
    LogQuietly(kLevelWarning, e.what());
  } catch (const std::exception& e) {
    LogQuietly(kLevelError, e.what());
  }
  try {
    Finish();
  } catch (const std::exception& e) {
    LogQuietly(kLevelError, e.what());
  }
}

void TReplicatorTask::LogQuietly(int32_t level, const std::string& text) {
  try {
    Log(level, text);
  } catch (const std::exception&) {
  }
}

// ---- Folder -------------------------------------------------------------------------------

void TReplicatorRemoteTask::CheckDestination(const std::string& destination) const {
  CheckedReplicationDestination(destination);
}

void TReplicatorRemoteTask::DeleteOutdated(const std::vector<std::string>& sources,
                                           std::vector<std::string>& targets,
                                           std::stop_token stop) {
  std::vector<std::string> kept;
  for (const std::string& target : targets) {
    CheckCancel(stop);
    const std::string name = NameOf(target);
    const bool at_source = std::any_of(sources.begin(), sources.end(), [&](const auto& s) {
      return s.find(name) != std::string::npos;
    });
    if (at_source) {
      kept.push_back(target);
      continue;
    }
    Log(kLevelInformation, "Usuwanie: " + target);
    if (!fs::DeleteFile(target)) RaiseOSError(errno, "Nie można usunąć pliku \"" + target + "\".");
  }
  targets.swap(kept);
}

void TReplicatorRemoteTask::CopyIfChanged(const std::string& source,
                                          const std::string& target_folder,
                                          const std::vector<std::string>& targets,
                                          std::stop_token stop) {
  if (!fs::FileExists(source)) return;
  const std::string target = JoinPath({target_folder, NameOf(source)});
  if (!fs::ForceFolders(target_folder))
    RaiseOSError(errno, "Nie można utworzyć folderu \"" + target_folder + "\".");
  const bool known = std::find(targets.begin(), targets.end(), target) != targets.end();
  if (known && !ReplicaDiffers(source, target)) return;
  Log(kLevelInformation, FormatText("Kopiowanie: %S->%S", {source, target}));
  CopyReplica(source, target, [&] { CheckCancel(stop); });
}

void TReplicatorRemoteTask::ReplicateItem(const ReplicationItem& item, std::stop_token stop) {
  const auto check = [&] { CheckCancel(stop); };
  std::vector<std::string> sources = ListPattern(item.source_pattern, check);
  std::vector<std::string> targets = ListPattern(item.target_pattern, check);
  // A store that is missing, not mounted or empty says nothing about which replicas are
  // outdated: the mirror keeps them rather than lose the only copies.
  if (sources.empty()) {
    if (!targets.empty())
      Log(kLevelWarning,
          FormatText("Brak archiwów w folderze źródłowym %S - kopie w folderze %S nie są "
                     "usuwane.",
                     {FolderOf(item.source_pattern), FolderOf(item.target_pattern)}));
    return;
  }
  DeleteOutdated(sources, targets, stop);
  if (item.value == 2)
    std::erase_if(sources, [](const std::string& path) { return !HasNoBlindEntries(path); });
  for (const std::string& source : sources)
    CopyIfChanged(source, FolderOf(item.target_pattern), targets, stop);
}

// ---- Media --------------------------------------------------------------------------------

void TReplicatorExternalTask::ReplicateItem(const ReplicationItem& item, std::stop_token stop) {
  std::vector<std::string> archives = ListPattern(item.source_pattern, [&] { CheckCancel(stop); });
  const auto mark = static_cast<ArchiveMark>(Mark());
  std::erase_if(archives, [&](const std::string& path) { return HasArchiveMark(path, mark); });
  if (item.value == 2)
    std::erase_if(archives, [](const std::string& path) { return !HasNoBlindEntries(path); });
  for (const std::string& archive : archives) {
    if (!fs::FileExists(archive)) continue;
    CheckCancel(stop);
    WriteArchive(Destination(), archive);
    if (!Simulation()) SetArchiveMark(archive, mark);
  }
}

namespace {
constexpr char kNoDiscText[] =
    "Replikacja na płyty niedostępna: na tym serwerze nie skonfigurowano nagrywarki.";
constexpr char kNoTapeText[] =
    "Replikacja na taśmę niedostępna: na tym serwerze nie skonfigurowano napędu taśmowego.";
}  // namespace

void TReplicatorDiscTask::Start(std::stop_token stop) {
  TReplicatorTask::Start(stop);
  throw EReplication(kNoDiscText);
}

void TReplicatorDiscTask::WriteArchive(const std::string&, const std::string&) {
  throw EReplication(kNoDiscText);
}

uint8_t TReplicatorDiscTask::Mark() const {
  return amDisc;
}

void TReplicatorTapeTask::Start(std::stop_token stop) {
  TReplicatorTask::Start(stop);
  throw EReplication(kNoTapeText);
}

void TReplicatorTapeTask::WriteArchive(const std::string&, const std::string&) {
  throw EReplication(kNoTapeText);
}

uint8_t TReplicatorTapeTask::Mark() const {
  return amTape;
}

// ---- Registry -----------------------------------------------------------------------------

std::unique_ptr<TReplicatorTask> MakeReplicator(int32_t kind, ReplicatorEnvironment env,
                                                ReplicatorRequest request) {
  using Factory = std::unique_ptr<TReplicatorTask> (*)(ReplicatorEnvironment, ReplicatorRequest);
  static const std::map<int32_t, Factory> kClasses = {
      {kReplicateRemote,
       [](ReplicatorEnvironment e, ReplicatorRequest r) -> std::unique_ptr<TReplicatorTask> {
         return std::make_unique<TReplicatorRemoteTask>(std::move(e), std::move(r));
       }},
      {kReplicateDisc,
       [](ReplicatorEnvironment e, ReplicatorRequest r) -> std::unique_ptr<TReplicatorTask> {
         return std::make_unique<TReplicatorDiscTask>(std::move(e), std::move(r));
       }},
      {kReplicateTape,
       [](ReplicatorEnvironment e, ReplicatorRequest r) -> std::unique_ptr<TReplicatorTask> {
         return std::make_unique<TReplicatorTapeTask>(std::move(e), std::move(r));
       }},
  };
  const auto found = kClasses.find(kind);
  if (found == kClasses.end()) throw EReplication(kUnknownKindText);
  return found->second(std::move(env), std::move(request));
}

}  // namespace vtx
