#include "server/app/admin_operations.h"

#include <algorithm>

#include "base/comma_text.h"
#include "base/date_time.h"
#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/archive/archive_store.h"
#include "common/archive/password_manager.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "server/catalog/store_root.h"
#include "server/model/task_model.h"
#include "server/net/folder_listing_request.h"
#include "server/net/restore_sender.h"
#include "server/restore/archive_contents.h"

namespace vtx {
namespace {

constexpr int32_t kRestoreLogKind = 4000;
constexpr auto kListingTimeout = std::chrono::seconds(30);

// An optional field that is absent reads as an empty string, so callers treat absent and empty
// alike. A field of the wrong type raises even when it is optional.
std::string Text(const nlohmann::json& request, const char* field, bool required = true) {
  if (!request.contains(field)) {
    if (required) throw EVTXException(0, std::string("Brak pola \"") + field + "\" w zapytaniu.");
    return {};
  }
  if (!request[field].is_string())
    throw EVTXException(0, std::string("Pole \"") + field + "\" musi być tekstem.");
  return request[field].get<std::string>();
}

std::vector<std::string> Texts(const nlohmann::json& request, const char* field) {
  std::vector<std::string> out;
  if (!request.contains(field)) return out;
  // A lone string is accepted as a list of one, because the JSON library iterates a single value
  // as one element. An object would give its values.
  for (const auto& item : request[field]) {
    if (!item.is_string())
      throw EVTXException(0, std::string("Pole \"") + field + "\" musi być listą tekstów.");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The folders that hold the station's archives: its folder in the store and in each task's
// own folder.
std::vector<std::string> StationFolders(TVTXDBAbstractionLayer& db, const std::string& station) {
  if (!db.SelectStation(station)) throw EVTXException(0, "Nie ma stacji " + station + ".");
  // The name comes from the selected row, not from the request, and goes into the folder names
  // below.
  std::string name = db.SelectedName();
  std::vector<std::string> roots = {db.GetDestationFolder()};
  for (const TTask& task : db.LoadTasks())
    if (!task.DestationFolder.empty()) roots.push_back(task.DestationFolder);
  std::vector<std::string> folders;
  // A root for which CanonicalStoreRoot gives nothing is left out instead of failing the whole
  // request.
  for (const std::string& typed : roots)
    if (std::optional<std::string> root = CanonicalStoreRoot(typed))
      folders.push_back(*root + "/" + name + std::string(kStationFolderSuffix));
  // Several tasks may share a root, which would list the same archives twice. Sorting comes first
  // because std::unique drops only neighbouring duplicates.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

// The folders to read: one chosen by path ("archive_folder", archives that were moved or
// read back from a medium), or the station's own.
std::vector<std::string> ArchiveFolders(TVTXDBAbstractionLayer& db, const nlohmann::json& r) {
  std::string folder = Text(r, "archive_folder", false);
  // "station" is required only here; a request that names a folder works without one.
  if (folder.empty()) return StationFolders(db, Text(r, "station"));
  if (folder.front() != '/')
    throw EVTXException(0, "Katalog archiwów musi być ścieżką bezwzględną.");
  return {folder};
}

// Whose log a restore writes to: the station asked for, else the one the folder's name
// tells, else "UNKNOWN".
std::string RestoreStation(const nlohmann::json& r) {
  std::string station = Text(r, "station", false);
  if (!station.empty()) return station;
  try {
    // The added "/x" stands in for a file name, since the function takes the path of something
    // inside the folder. A request without "archive_folder" raises within this try too and ends as
    // "UNKNOWN".
    return StationNameFromPath(Text(r, "archive_folder") + "/x");
  } catch (const std::exception&) {
    return "UNKNOWN";
  }
}

nlohmann::json ArchiveRows(const std::vector<RestoreArchive>& list) {
  nlohmann::json rows = nlohmann::json::array();
  for (const RestoreArchive& a : list)
    rows.push_back({{"path", a.path}, {"task", a.task}, {"time", DateTimeText(a.time)}});
  return rows;
}

nlohmann::json ResultJson(const RestoreResult& r) {
  return {{"restored", r.restored},  {"kept", r.kept},     {"missing", r.missing},
          {"refused", r.refused},    {"failed", r.failed}, {"cancelled", r.cancelled},
          {"complete", r.Complete()}};
}

nlohmann::json ContentsRows(const std::vector<ContentsRow>& rows) {
  // Indexed by the numeric value of the row's kind, so the order here must follow that
  // enumeration.
  static const char* kKinds[] = {"drive", "up", "folder", "file"};
  nlohmann::json out = nlohmann::json::array();
  for (const ContentsRow& row : rows)
    out.push_back({{"kind", kKinds[static_cast<int>(row.kind)]},
                   {"name", row.name},
                   {"extension", row.extension},
                   {"size", row.size},
                   {"time", row.time},
                   {"fragmented", row.fragmented}});
  return out;
}

// The chain of the chosen archive of the station's task (the newest when none is named).
std::vector<RestoreArchive> ChosenChain(TVTXDBAbstractionLayer& db, const nlohmann::json& r) {
  std::vector<RestoreArchive> list = LoadArchiveList(ArchiveFolders(db, r));
  // An absent "archive" goes on as an empty name, while a missing "task" raises.
  return ArchiveChain(list, FindTaskArchive(list, Text(r, "task"), Text(r, "archive", false)));
}

// Raises when retention has one of the archives in hand just now.
std::vector<ArchiveRegistry::Hold> HoldChain(ArchiveRegistry* in_use,
                                             const std::vector<RestoreArchive>& chain) {
  std::vector<ArchiveRegistry::Hold> holds;
  if (!in_use) return holds;
  for (const RestoreArchive& archive : chain) {
    auto hold = in_use->TryRead(archive.path);
    if (!hold)
      throw EVTXException(kRestoreError, FormatText("Archiwum \"%S\" jest właśnie porządkowane. "
                                                    "Spróbuj ponownie za chwilę.",
                                                    {archive.path}));
    holds.push_back(std::move(*hold));
  }
  // The chain was read before it was held: a retention run may have deleted or merged one of
  // its archives meanwhile, and what is missing now would only show as files not found.
  for (const RestoreArchive& archive : chain)
    if (!fs::FileExists(archive.path))
      throw EVTXException(kRestoreError,
                          FormatText("Archiwum \"%S\" zostało właśnie usunięte przy porządkowaniu "
                                     "archiwów. Spróbuj ponownie.",
                                     {archive.path}));
  return holds;
}

}  // namespace

RestoreRuns::~RestoreRuns() {
  // The runs are taken out under the lock but joined after it is released, so that waiting for a
  // long restore does not hold up others who need the lock.
  std::map<int64_t, std::shared_ptr<Run>> runs;
  {
    std::lock_guard guard(lock_);
    runs.swap(runs_);
  }
  // Assigning an empty jthread requests a stop and waits for the thread to end. The local map
  // keeps each Run alive until then, which the thread's plain pointer to it relies on.
  for (auto& [id, run] : runs) run->thread = {};
}

// The shared pointer keeps the run alive for the caller after the lock is released.
std::shared_ptr<RestoreRuns::Run> RestoreRuns::Find(int64_t id) {
  std::lock_guard guard(lock_);
  auto found = runs_.find(id);
  if (found == runs_.end())
    throw EVTXException(0, "Nie ma odzyskiwania nr " + std::to_string(id) + ".");
  return found->second;
}

// Folders go first, so that the worker makes empty ones too; each file is sent whole before
// the next.
void RestoreRuns::SendTree(const std::string& base, const std::string& relative,
                           const StationTarget& target, const RestoreEvents& events,
                           std::stop_token stop, RestoreResult& result) {
  // Walks the tree depth first. relative is "" at the top and "/a/b" further down, so base +
  // relative is the local folder and the same tail is used on the station.
  for (const fs::FolderEntry& entry : fs::ListFolder(base + relative)) {
    if (stop.stop_requested()) throw EVTXExceptionBreak(kSendCancelledText);
    std::string stored = relative + "/" + entry.name;
    // A target of "/d" and a stored "/a.txt" give "/d/a.txt". An empty target or "/" adds nothing,
    // which avoids "//a.txt".
    std::string place = (target.path.empty() || target.path == "/" ? "" : target.path) + stored;
    try {
      // The percentage stays at 100 because the restore into the temporary folder is already over;
      // only the text moves on.
      if (events.progress) events.progress(100, "Wysyłanie: " + target.station + ":" + place);
      SendFileToStation(peers_, target.station, base + stored, place, target.options, stop);
    } catch (const EVTXExceptionBreak&) {
      // Caught ahead of the general handler so that a cancellation ends the whole walk instead of
      // being noted as one failed file.
      throw;
    } catch (const std::exception& e) {
      result.failed.push_back(place + ": " + e.what());
      events.log(kRestoreWarning, place + ": " + e.what());
      // Skips the descent below as well: when a folder cannot be sent, nothing inside it is tried,
      // and only the folder is listed as failed.
      continue;
    }
    if (entry.status.is_folder) SendTree(base, stored, target, events, stop, result);
  }
}

int64_t RestoreRuns::Start(std::string station, std::string task, RestoreRequest request,
                           std::optional<StationTarget> to_station, QuestionSource questions) {
  auto run = std::make_shared<Run>();
  int64_t id;
  {
    std::lock_guard guard(lock_);
    id = next_id_++;
    runs_[id] = run;
  }
  Run* state = run.get();
  run->thread = std::jthread([this, state, station = std::move(station), task = std::move(task),
                              request = std::move(request), to_station = std::move(to_station),
                              questions = std::move(questions)](std::stop_token stop) mutable {
    std::unique_ptr<TVTXDBAbstractionLayer> db;
    try {
      db = catalogs_();
    } catch (const std::exception&) {
      // Without the catalog the restore still runs; its lines stay with its state.
    }
    RestoreEvents events;
    events.cancelled = [stop] { return stop.stop_requested(); };
    events.log = [&](int level, const std::string& line) {
      {
        std::lock_guard guard(state->lock);
        state->lines.emplace_back(level, line);
      }
      try {
        if (db) db->Log(station, level, line, task, 0, kRestoreLogKind);
      } catch (const std::exception&) {
        // A busy catalog loses the line there; the asker still gets it.
      }
    };
    events.progress = [&](int percent, const std::string& text) {
      std::lock_guard guard(state->lock);
      state->percent = percent;
      state->text = text;
    };
    std::unique_ptr<QuestionBroker> broker =
        questions ? questions(stop) : std::make_unique<NobodyAnswers>();
    events.questions = broker.get();
    std::string staging;
    try {
      if (to_station) {
        staging = fs::MakeTemporaryFolder(TemporaryFolder(), "vtx-odzysk");
        if (staging.empty())
          throw EVTXException(
              errno, "Nie można utworzyć katalogu tymczasowego: " + SystemErrorText(errno));
        request.base_folder = staging;
      }
      std::vector<ArchiveRegistry::Hold> holds = HoldChain(in_use_.get(), request.chain);
      RestoreResult result = RunRestore(request, events);
      if (to_station && !result.cancelled) {
        events.log(kRestoreInfo, "Miejsce docelowe: " + to_station->station + ":" +
                                     (to_station->path.empty() ? "/" : to_station->path));
        SendTree(staging, "", *to_station, events, stop, result);
      }
      if (!staging.empty()) fs::RemoveTree(staging);
      std::lock_guard guard(state->lock);
      state->result = std::move(result);
      state->percent = 100;
    } catch (const std::exception& e) {
      if (!staging.empty()) fs::RemoveTree(staging);
      events.log(kRestoreError, e.what());
      std::lock_guard guard(state->lock);
      state->failure = e.what();
    }
  });
  return id;
}

nlohmann::json RestoreRuns::Status(int64_t id, size_t from_line) {
  std::shared_ptr<Run> run = Find(id);
  std::lock_guard guard(run->lock);
  nlohmann::json lines = nlohmann::json::array();
  for (size_t i = from_line; i < run->lines.size(); ++i)
    lines.push_back({{"level", run->lines[i].first}, {"text", run->lines[i].second}});
  nlohmann::json status = {{"percent", run->percent},
                           {"text", run->text},
                           {"lines", lines},
                           {"next_line", run->lines.size()},
                           {"done", run->result.has_value() || !run->failure.empty()}};
  if (run->result) status["result"] = ResultJson(*run->result);
  if (!run->failure.empty()) status["failure"] = run->failure;
  return status;
}

void RestoreRuns::Cancel(int64_t id) {
  // Only asks the run to stop and does not wait; the run ends when its work next looks at the
  // token, and Status then reports it as done.
  Find(id)->thread.request_stop();
}

namespace {
int32_t ReplicationKindOf(const nlohmann::json& request) {
  const nlohmann::json kind = request.value("kind", nlohmann::json(kReplicateRemote));
  if (!kind.is_number_integer()) throw EVTXException(0, "Brak określonego typu replikacji.");
  return kind.get<int32_t>();
}
}  // namespace

std::map<std::string, AdminHandler> AdminOperations(AdminContext c) {
  std::map<std::string, AdminHandler> ops;
  ops["backup.start"] = [c](const nlohmann::json& r) {
    std::string station = Text(r, "station"), task = Text(r, "task", false);
    if (!c.catalogs()->SelectStation(station))
      throw EVTXException(0, "Nie ma stacji " + station + ".");
    c.jobs.Start(station, task);
    return nlohmann::json{{"started", true}};
  };
  ops["backup.cancel"] = [c](const nlohmann::json& r) {
    std::string station = Text(r, "station");
    auto db = c.catalogs();
    c.jobs.Cancel(*db, *db, station);
    return nlohmann::json{{"cancelled", true}};
  };
  // "Replikuj teraz" and its cancel; kind 1 folder, 2 disc, 3 tape.
  ops["replicate.start"] = [c](const nlohmann::json& r) {
    ReplicatorRequest request{{Text(r, "station", false), Text(r, "task", false)},
                              r.value("simulation", false)};
    c.replications.Start(ReplicationKindOf(r), request);
    return nlohmann::json{{"started", true}};
  };
  ops["replicate.cancel"] = [c](const nlohmann::json& r) {
    return nlohmann::json{{"cancelled", c.replications.Cancel(ReplicationKindOf(r))}};
  };
  ops["archives.list"] = [c](const nlohmann::json& r) {
    std::vector<std::string> folders = ArchiveFolders(*c.catalogs(), r);
    return nlohmann::json{{"archives", ArchiveRows(LoadArchiveList(folders))}};
  };
  ops["station.folders"] = [c](const nlohmann::json& r) {
    RemoteListing listing = RequestFolderListing(c.peers, Text(r, "station"),
                                                 Text(r, "folder", false), kListingTimeout, {});
    if (!listing.error.empty()) throw EVTXException(0, listing.error);
    nlohmann::json rows = nlohmann::json::array();
    for (const ListingEntry& e : listing.entries) {
      const char* kind = e.kind == ListingEntry::Kind::kDrive    ? "drive"
                         : e.kind == ListingEntry::Kind::kFolder ? "folder"
                                                                 : "file";
      rows.push_back({{"kind", kind},
                      {"name", e.name},
                      {"extension", e.extension},
                      {"info", e.info},
                      {"date", e.date}});
    }
    return nlohmann::json{{"entries", rows}};
  };
  ops["restore.status"] = [c](const nlohmann::json& r) {
    return c.restores.Status(r.value("job", int64_t{0}), r.value("from", size_t{0}));
  };
  ops["restore.cancel"] = [c](const nlohmann::json& r) {
    c.restores.Cancel(r.value("job", int64_t{0}));
    return nlohmann::json{{"cancelled", true}};
  };
  for (auto& [name, asking] : AskingOperations(c))
    ops[name] = [asking](const nlohmann::json& r) { return asking(r, QuestionSource()); };
  return ops;
}

std::map<std::string, AskingHandler> AskingOperations(AdminContext c) {
  std::map<std::string, AskingHandler> ops;
  ops["restore.start"] = [c](const nlohmann::json& r, const QuestionSource& questions) {
    std::string station = RestoreStation(r), task = Text(r, "task");
    RestoreRequest request;
    auto db = c.catalogs();
    request.chain = ChosenChain(*db, r);
    request.passwords = ReadCommaText(PasswordListText(db->GetZipPasswords()));
    request.masks = Texts(r, "masks");
    request.overwrite = r.value("overwrite", true);
    std::optional<StationTarget> to_station;
    if (r.value("to_station", false)) {
      to_station =
          StationTarget{station, Text(r, "station_path", false),
                        (request.overwrite ? kRestoreOverwrite : 0) |
                            (r.value("swap_at_restart", false) ? kRestoreBesideIfInUse : 0)};
      if (!to_station->path.empty() && to_station->path.front() != '/')
        throw EVTXException(0, "Ścieżka na stacji roboczej musi być bezwzględna.");
      request.overwrite = true;  // the temporary folder starts empty
    } else {
      request.base_folder = Text(r, "target");
      if (request.base_folder.empty() || request.base_folder.front() != '/')
        throw EVTXException(0, "Folder docelowy musi być ścieżką bezwzględną.");
    }
    return nlohmann::json{{"job", c.restores.Start(station, task, std::move(request),
                                                   std::move(to_station), questions)}};
  };
  ops["contents.list"] = [c](const nlohmann::json& r, const QuestionSource& questions) {
    std::vector<RestoreArchive> chain = ChosenChain(*c.catalogs(), r);
    nlohmann::json problems = nlohmann::json::array();
    ContentsEvents events;
    events.report = [&](const std::string& title, const std::string& text) {
      problems.push_back({{"title", title}, {"text", text}});
    };
    // Read while the request waits: its questions wait no longer than the console lets them.
    std::unique_ptr<QuestionBroker> broker =
        questions ? questions(std::stop_token()) : std::make_unique<NobodyAnswers>();
    events.questions = broker.get();
    ArchiveContents contents = BuildArchiveContents(chain, events);
    std::string search = Text(r, "search", false);
    std::string folder =
        NormalizeFolder(Text(r, "folder", false).empty() ? "/" : Text(r, "folder"));
    std::vector<ContentsRow> rows = search.empty() ? ShowFolder(contents.records, folder)
                                                   : SearchContents(contents.records, search);
    return nlohmann::json{{"archive", chain.front().path},
                          {"read", contents.read},
                          {"folder", folder},
                          {"rows", ContentsRows(rows)},
                          {"problems", problems}};
  };
  return ops;
}

}  // namespace vtx
