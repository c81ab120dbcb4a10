#include "server/app/console_options.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/archive/archive_store.h"
#include "platform/file_io.h"
#include "platform/locks.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/settings_row.h"
#include "server/catalog/station_edit.h"
#include "server/catalog/store_root.h"
#include "server/retention/retention_run.h"

namespace vtx {
namespace {

constexpr char kDontClose[] = "DONTCLOSEIFACTIVE";
constexpr char kMaxLog[] = "MAXLOGRECORDS";
constexpr char kSpeedOn[] = "SpeedLimitEnabled";
constexpr char kSpeedValue[] = "SpeedLimitValue";
constexpr char kMoveTitle[] = "Aktualizacja archiwów";
constexpr int32_t kLogKindAuxiliary = 3000;

bool BoolField(const nlohmann::json& body, const char* key) {
  if (!body[key].is_boolean()) throw EVTXBase("Niepoprawna wartość opcji: oczekiwano tak lub nie.");
  return body[key].get<bool>();
}

// A whole number as JSON gives it (250 or 250.0); nothing for anything else.
std::optional<int64_t> WholeNumber(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 1e15) return std::nullopt;
  return static_cast<int64_t>(d);
}

int32_t WholeField(const nlohmann::json& body, const char* key, int32_t low, int32_t high,
                   const char* caption) {
  const std::optional<int64_t> n = WholeNumber(body[key]);
  if (!n || *n < low || *n > high)
    throw EVTXBase(FormatText("%S musi być liczbą całkowitą od %D do %D.", {caption, low, high}));
  return static_cast<int32_t>(*n);
}

std::string TextField(const nlohmann::json& body, const char* key) {
  if (!body.contains(key)) return {};
  if (!body[key].is_string()) throw EVTXBase("Niepoprawne zapytanie: oczekiwano tekstu.");
  return body[key].get<std::string>();
}

// The station folders directly under the store root.
std::vector<std::string> StationFolders(const std::string& root) {
  std::vector<std::string> names;
  if (!fs::FolderExists(root)) return names;
  for (const fs::FolderEntry& e :
       fs::ListFolder(root, std::string("*") + kStationFolderSuffix.data()))
    if (e.status.is_folder) names.push_back(e.name);
  return names;
}

bool SameFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::optional<fs::FileStatus> x = fs::Status(a, true), y = fs::Status(b, true);
  return x && y && x->device == y->device && x->inode == y->inode;
}

std::string MoveFailure(const std::string& from, const std::string& to, const std::string& why) {
  return FormatText(
      "Nie można przenieść lub zmienić nazwy pliku\r\nz : \"%S\"\r\nna: \"%S\"\r\nPowód: %S.",
      {from, to, why});
}

// The store root as stored: absolute, canonical, a folder (made when missing).
std::string CheckedStoreRoot(const std::string& typed) {
  std::optional<std::string> root = CanonicalStoreRoot(typed);
  if (typed.empty() || !root) throw EVTXBase(NotAbsoluteStoreRootText(typed));
  const ColumnDef* column = FindColumnDef(kTableSto, "PATH");
  if (column && FitToColumn(column, *root) != *root)
    throw EVTXBase(
        FormatText("Ścieżka magazynu archiwów jest dłuższa niż %D znaków.", {column->length}));
  std::optional<fs::FileStatus> status = fs::Status(*root, true);
  if (status && !status->is_folder)
    throw EVTXBase(FormatText("%S istnieje i nie jest folderem.", {*root}));
  if (!status && !fs::ForceFolders(*root))
    throw EVTXBase(FormatText("Nie można utworzyć folderu %S: %S",
                              {*root, std::string(std::strerror(errno))}));
  return *root;
}

// Why the archives under `root` cannot move now: retention works in a station folder, or other
// work of the server has an archive open; empty when nothing holds them.
std::string ArchivesHeld(const std::string& root, const ArchiveRegistry* archives) {
  for (const std::string& name : StationFolders(root)) {
    const std::string folder = JoinPath({root, name});
    if (LockExists(folder, kRetentionLockName))
      return FormatText("w folderze %S trwa porządkowanie archiwów", {folder});
    std::vector<std::string> paths;
    ListArchives(folder, ArchiveMask("*"), &paths, false);
    for (const std::string& path : paths)
      if (archives && archives->InUse(path))
        return FormatText("archiwum %S jest w użyciu (archiwizacja, odtwarzanie lub scalanie)",
                          {path});
  }
  return {};
}

// Characters, not bytes: a Polish letter is one character of the limit.
size_t CharacterCount(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

struct Batch {
  std::string from_folder;
  std::string to_folder;
  std::vector<std::string> archives;  // full paths in from_folder
};

std::vector<Batch> Batches(const StoreMove& move) {
  std::vector<Batch> batches;
  for (const std::string& name : StationFolders(move.from_root)) {
    Batch b{JoinPath({move.from_root, name}), JoinPath({move.to_root, name}), {}};
    ListArchives(b.from_folder, ArchiveMask("*"), &b.archives, false);
    if (!b.archives.empty()) batches.push_back(std::move(b));
  }
  return batches;
}

class StoreMover {
 public:
  StoreMover(const StoreMove& move, OperationProgress& progress)
      : move_(move), progress_(progress) {}

  nlohmann::json Run() {
    const std::vector<Batch> batches = Batches(move_);
    for (const Batch& b : batches) total_ += b.archives.size();
    for (const Batch& b : batches)
      if (!RunBatch(b)) break;
    return {{"moved", moved_},
            {"left", total_ - moved_},
            {"problems", problems_},
            {"stopped", stopped_}};
  }

 private:
  bool RunBatch(const Batch& b) {
    // Retention of this folder (also the tool's) waits while its archives move, and so does
    // one in the new folder.
    std::optional<InstanceLock> old_claim = ClaimSingleInstance(b.from_folder, kRetentionLockName);
    if (!old_claim)
      return Fail(b.from_folder, b.to_folder, "w folderze trwa porządkowanie archiwów");
    if (!fs::ForceFolders(b.to_folder)) return Fail(b.from_folder, b.to_folder, Reason());
    std::optional<InstanceLock> new_claim = ClaimSingleInstance(b.to_folder, kRetentionLockName);
    if (!new_claim)
      return Fail(b.from_folder, b.to_folder, "w folderze trwa porządkowanie archiwów");
    for (const std::string& from : b.archives)
      if (!MoveOne(from, JoinPath({b.to_folder, from.substr(from.rfind('/') + 1)}))) return false;
    return true;
  }

  bool MoveOne(const std::string& from, const std::string& to) {
    if (!progress_.Step()) return Stopped();
    progress_.Update("Przenoszenie pliku:\n\r" + from + "\n" + "\r" + to, 0,
                     static_cast<int>((moved_ + 1) * 100 / total_));
    std::optional<ArchiveRegistry::Hold> hold =
        move_.archives ? move_.archives->TryTake(from) : std::nullopt;
    if (move_.archives && !hold) return Fail(from, to, "archiwum jest w użyciu");
    fs::DurableMoveHooks hooks{
        .stop = progress_.StopToken(),
        .copied =
            [this](int64_t done, int64_t all) {
              progress_.SetPart(all > 0 ? static_cast<int>(done * 100 / all) : 0);
            },
        .always_copy = move_.always_copy};
    switch (fs::MoveFileDurably(from, to, hooks)) {
      case fs::MoveOutcome::kMoved:
        ++moved_;
        if (move_.on_moved) move_.on_moved(moved_);
        return true;
      case fs::MoveOutcome::kStopped:
        return Stopped();
      case fs::MoveOutcome::kFailed:
        break;
    }
    return Fail(from, to, Reason());
  }

  static std::string Reason() { return SystemErrorText(errno); }

  bool Fail(const std::string& from, const std::string& to, const std::string& why) {
    problems_.push_back(MoveFailure(from, to, why));
    return false;
  }

  bool Stopped() {
    stopped_ = true;
    problems_.push_back("Operacja przerwana.");
    return false;
  }

  const StoreMove& move_;
  OperationProgress& progress_;
  size_t total_ = 0;
  size_t moved_ = 0;
  bool stopped_ = false;
  std::vector<std::string> problems_;
};

void LogMove(TVTXDBAbstractionLayer& db, const StoreMove& move, const nlohmann::json& result) {
  const bool clean = result["problems"].empty();
  db.Log(kLogHelper, clean ? 2000 : 5000,
         FormatText("Przenoszenie archiwów z \"%S\" do \"%S\": przeniesiono %D, pozostało %D.",
                    {move.from_root, move.to_root, result["moved"].get<int64_t>(),
                     result["left"].get<int64_t>()}),
         "", 0, kLogKindAuxiliary);
  for (const nlohmann::json& problem : result["problems"])
    db.Log(kLogHelper, 5000, problem.get<std::string>(), "", 0, kLogKindAuxiliary);
}

}  // namespace

nlohmann::json OptionsView(TVTXDBAbstractionLayer& db, bool password_set,
                           const ConsoleOptionsHooks& hooks) {
  TVTXDataBase& d = db.Database();
  return {{"store", StoreFolder(db)},
          {"speed_limit_applied",
           hooks.applied_speed_limit ? nlohmann::json(hooks.applied_speed_limit()) : nullptr},
          {"dont_close_if_active", GetSettingBool(d, kDontClose)},
          {"max_log_records", GetSettingInt(d, kMaxLog)},
          {"speed_limit_enabled", GetSettingBool(d, kSpeedOn)},
          {"speed_limit_value", GetSettingInt(d, kSpeedValue)},
          {"password_set", password_set}};
}

nlohmann::json SaveOptions(TVTXDBAbstractionLayer& db, const nlohmann::json& body,
                           const ConsoleOptionsHooks& hooks) {
  std::optional<bool> dont_close, speed_on;
  std::optional<int32_t> max_log, speed_value;
  if (body.contains("dont_close_if_active")) dont_close = BoolField(body, "dont_close_if_active");
  if (body.contains("max_log_records"))
    max_log = WholeField(body, "max_log_records", kMinLogRecords, kMaxLogRecords,
                         "Maksymalna liczba wpisów w Dzienniku zdarzeń");
  if (body.contains("speed_limit_enabled")) speed_on = BoolField(body, "speed_limit_enabled");
  if (body.contains("speed_limit_value"))
    speed_value = WholeField(body, "speed_limit_value", kMinSpeedLimit, kMaxSpeedLimit,
                             "Maksymalna szybkość odczytu [Mb/s]");
  TVTXDataBase& d = db.Database();
  if (dont_close) SetSettingBool(d, kDontClose, *dont_close);
  if (max_log) SetSettingInt(d, kMaxLog, *max_log);
  if (speed_on) SetSettingBool(d, kSpeedOn, *speed_on);
  if (speed_value) SetSettingInt(d, kSpeedValue, *speed_value);
  if ((speed_on || speed_value) && hooks.apply_speed_limit)
    hooks.apply_speed_limit(db.SpeedLimitMegabits());
  nlohmann::json view = OptionsView(db, false, hooks);
  view.erase("password_set");
  return view;
}

nlohmann::json ChangeConsolePassword(const nlohmann::json& body, const std::string& stored_hash,
                                     SignInGuard& guard, const std::string& address,
                                     const ConsoleOptionsHooks& hooks, int iterations) {
  if (!hooks.write_password_hash)
    throw EVTXBase("Błąd wewnętrzny konsoli: hasła nie można tu zapisać.");
  const bool clear = body.contains("clear") && BoolField(body, "clear");
  const std::string current = TextField(body, "current");
  const std::string password = TextField(body, "password");
  if (!stored_hash.empty()) {
    if (int64_t wait = guard.SecondsToWait(address); wait > 0)
      throw EVTXBase(FormatText("Zbyt wiele nieudanych prób logowania. Spróbuj ponownie za %D s.",
                                {static_cast<int32_t>(wait)}));
    if (!CheckConsolePassword(stored_hash, current)) {
      guard.Failed(address);
      throw EVTXBase("Nieprawidłowe bieżące hasło. Hasła nie zmieniono.");
    }
    guard.Succeeded(address);
  }
  if (clear) {
    hooks.write_password_hash("");
    return {{"password_set", false},
            {"note",
             "Hasło konsoli usunięte; po ponownym uruchomieniu serwera konsola nasłuchuje tylko "
             "na adresie 127.0.0.1."}};
  }
  if (password.empty()) throw EVTXBase("Hasło nie może być puste.");
  if (CharacterCount(password) > kMaxConsolePasswordLength)
    throw EVTXBase(FormatText("Hasło może mieć najwyżej %D znaków.",
                              {static_cast<int32_t>(kMaxConsolePasswordLength)}));
  if (TextField(body, "repeat") != password)
    throw EVTXBase(
        "Wpisane hasła nie odpowiadają sobie. Ponownie wpisz nowe hasło w oba pola tekstowe.");
  hooks.write_password_hash(HashConsolePassword(password, iterations));
  return {{"password_set", true}};
}

nlohmann::json ChangeStore(TVTXDBAbstractionLayer& db, const nlohmann::json& body,
                           ConsoleOperations& operations, const ConsoleOptionsHooks& hooks,
                           const OptionsCatalogs& catalogs) {
  const std::unique_lock<std::mutex> deciding = operations.Deciding();
  if (operations.Running(kStoreMoveKind))
    throw EVTXBase("Trwa przenoszenie archiwów do nowego folderu. Poczekaj na jego zakończenie.");
  const std::string root = CheckedStoreRoot(TextField(body, "path"));
  const std::string former = StoreFolder(db);
  const bool movable =
      !former.empty() && !SameFolder(former, root) && !StationFolders(former).empty();
  if (movable && !body.contains("move")) {
    return {{"path", root},
            {"ask",
             {{"title", kMoveTitle},
              {"text", FormatText("Zmieniłeś folder przechowywania archiwów z \"%S\" na \"%S\".",
                                  {former, root}) +
                           "\r\n" + "Czy przenieść istniejące archiwa do nowej lokalizacji ?"}}}};
  }
  const bool move = movable && BoolField(body, "move");
  if (move) {
    std::string busy = hooks.store_busy ? hooks.store_busy() : std::string();
    if (busy.empty()) busy = ArchivesHeld(former, hooks.archives.get());
    if (!busy.empty())
      throw EVTXBase(FormatText(
          "Nie można teraz przenieść archiwów: %S. Folderu nie zmieniono; spróbuj ponownie po "
          "zakończeniu.",
          {busy}));
  }
  db.SetDestationFolder(root);
  if (former != root)
    db.Log(kLogServer, 2000,
           FormatText("Zmiana głównego folderu przechowywania archiwów z \"%S\" na \"%S\".",
                      {former, root}),
           "", 0, 0);
  nlohmann::json answer = {{"path", root}};
  if (!move) return answer;
  StoreMove request{
      .from_root = former, .to_root = root, .archives = hooks.archives, .catalogs = catalogs};
  answer["operation"] = operations.Start(
      kStoreMoveKind, kMoveTitle,
      [request](OperationProgress& progress) { return MoveStoreArchives(request, progress); });
  return answer;
}

nlohmann::json MoveStoreArchives(const StoreMove& move, OperationProgress& progress) {
  nlohmann::json result = StoreMover(move, progress).Run();
  if (move.catalogs) LogMove(*move.catalogs(), move, result);
  return result;
}

std::string StoreBusyReason(const TWorkerPeerList& peers, ReplicationRuns& replications) {
  for (const WorkerPeerRef& peer : peers.Snapshot()) {
    const uint8_t state = peer->GetState();
    if (state == psPreparing || state == psBackup)
      return FormatText("trwa archiwizacja stacji %S", {peer->Name()});
  }
  for (int32_t kind = 1; kind <= 3; ++kind)
    if (replications.Running(kind) > 0) return "trwa replikacja archiwów";
  return {};
}

}  // namespace vtx
