/*
 * Carries out an administrator's changes to the catalog: declaring a station's task, asking for a
 * backup now, setting the archive store and adding an archive password. Typed input is checked and
 * normalised first. The writes then hold the shared maintenance lock, open a transaction, make
 * sure that the catalog file is still the one that was opened, and commit at the end. Task changes
 * pass through TTaskHelper, after which the station's derived terms are computed again and stored
 * with the tasks. Failures reach the caller as ECatalogAdmin with a text for the user.
 */
#include "server/catalog/catalog_admin.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/comma_text.h"
#include "base/text_format.h"
#include "common/settings_cipher.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/settings_row.h"
#include "server/catalog/store_root.h"
#include "server/model/station_settings.h"
#include "server/model/task_helper.h"
#include "server/model/task_names.h"
#include "server/model/task_terms.h"

namespace vtx {
namespace {

// A TDateTime counts days, so one minute is 1/1440 of its unit.
constexpr int kMinutesPerDay = 24 * 60;

// Column defaults of a Tasks row that the zeroed task of the editor does not carry.
constexpr int32_t kDefaultScheduleData = 1;
constexpr int32_t kDefaultReplication = 1;

// An empty text is no number here, which keeps std::stoi in ParseTimeOfDay from throwing on it.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs before the lock and the transaction, so a bad declaration is refused without touching the
// catalog.
void CheckDeclaration(const TaskDeclaration& d) {
  if (d.includes.empty())
    throw ECatalogAdmin("Lista włączanych ścieżek i masek (--include) nie może być pusta.");
  if (!settings_range::ScheduleStep.Contains(d.every_days))
    throw ECatalogAdmin(FormatText(
        "Liczba dni między terminami musi wynosić od 1 do 999 (jest %D).", {d.every_days}));
  if (d.back_type > btDelta)
    throw ECatalogAdmin(FormatText("Nieznany typ archiwizacji %D (0, 1 lub 2).", {d.back_type}));
  if (d.crypto_type > ctTwofish)
    throw ECatalogAdmin(FormatText("Nieznana metoda szyfrowania %D (od 0 do 3).", {d.crypto_type}));
  // The exact-time mark is stored within the term itself, so without a time there is nothing to
  // carry it.
  if (d.exact_time_only && !d.at)
    throw ECatalogAdmin("Wykonywanie tylko w określonym czasie wymaga godziny (--at).");
}

// The task the declaration names, made current in the helper (added when it is not there).
void SelectDeclaredTask(TTaskHelper& helper, std::string_view task_name) {
  // With a name, the task is found or added; without one, the default task is meant. Either way
  // the caller goes on with helper.Current().
  if (!task_name.empty()) {
    const int found = helper.IndexOf(task_name);
    if (found >= 0) {
      helper.SetIndex(found);
      return;
    }
    // The first task of a station is its default task.
    const bool first = helper.Count() == 0;
    // The marker is added here and not typed by the user; AdminTaskName refuses names that already
    // carry it.
    helper.Add(std::string(task_name) + (first ? std::string(DefaultTaskMarker) : ""));
    return;
  }
  const int default_index = helper.IndexOfKind(TTaskHelper::kindDefault);
  if (default_index >= 0) {
    helper.SetIndex(default_index);
  } else if (helper.Count() == 0) {
    helper.Add(std::string(FirstTaskName) + std::string(DefaultTaskMarker));
  } else {
    // A list without a default task: its first task is taken as the default one.
    helper.SetIndex(0);
    TTask first = helper.Current();
    first.TaskDefault = true;
    helper.Put(first);
  }
}

// The declared values over the task; the rest of the task stays.
TTask ApplyDeclaration(TTask task, const TaskDeclaration& d, bool created, TDateTime now) {
  // Both lists are replaced, not merged: an empty exclude list removes the earlier excludes.
  task.RangeIncluds = WriteCommaText(d.includes);
  task.RangeExcluds = WriteCommaText(d.excludes);
  task.BackType = d.back_type;
  task.CryptoType = d.crypto_type;
  // Periodic full backups have no meaning for a task that always backs up everything.
  if (d.back_type == btFull) task.PeriodicallyFull = 0;
  // An existing task keeps its own replication settings; only a new one, whose fields are zero,
  // gets the column defaults.
  if (created) {
    task.ScheduleData = kDefaultScheduleData;
    task.RepRemote = task.RepDisc = task.RepTape = kDefaultReplication;
  }
  // Examples: every_days 1 gives the daily kind with data 1, while 3 gives the every-N-days kind
  // with data 3. Without a time the task runs on demand, and its stored NextTerm is left as it
  // was.
  if (d.at) {
    task.ScheduleType = d.every_days == 1 ? stDaily : stEveryNDays;
    task.ScheduleData = d.every_days == 1 ? kDefaultScheduleData : d.every_days;
    task.NextTerm = FirstTermAtOrAfter(now, *d.at, d.exact_time_only);
  } else {
    task.ScheduleType = stOnDemand;
  }
  // The anchor of periodic full backups is kept only by the hourly and weekday kinds.
  task.PeriodStart = 0;
  return task;
}

// One entry of the password list: the password, the date it was added and its hint. The list is
// stored flat, in this order.
struct PasswordTriple {
  std::string password, created, hint;
};

std::vector<PasswordTriple> PasswordTriples(const std::vector<std::string>& items) {
  std::vector<PasswordTriple> triples;
  // Takes whole triples only: seven items would give two triples and drop the seventh.
  // AddArchivePassword therefore refuses a stored list whose length is not a multiple of three
  // before it calls this.
  for (size_t i = 0; i + 2 < items.size(); i += 3)
    triples.push_back({items[i], items[i + 1], items[i + 2]});
  return triples;
}

std::vector<std::string> PasswordItems(const std::vector<PasswordTriple>& triples) {
  std::vector<std::string> items;
  for (const PasswordTriple& t : triples) {
    items.push_back(t.password);
    items.push_back(t.created);
    items.push_back(t.hint);
  }
  return items;
}

}  // namespace

// ---- Input checks ----------------------------------------------------------------------------

std::string AdminStationName(std::string_view typed) {
  // The check comes before the change to upper case, so the message quotes the name as it was
  // typed.
  if (!IsValidStationName(typed))
    throw ECatalogAdmin(FormatText(
        "Niewłaściwa nazwa stacji \"%S\". Dozwolone są litery, cyfry, \"_\", \"-\" i \".\" "
        "(najwyżej 63 znaki), na początku litera, cyfra lub \"_\".",
        {typed}));
  return UpperName(typed);
}

std::string AdminTaskName(std::string_view typed) {
  if (HasDefaultMarker(typed) || !IsValidTaskName(typed))
    throw ECatalogAdmin(FormatText(
        "Niewłaściwa nazwa zadania \"%S\". Dozwolone są litery, cyfry, \"_\" i \"-\" (najwyżej 64 "
        "bajty).",
        {typed}));
  return UpperName(typed);
}

TDateTime ParseTimeOfDay(std::string_view text) {
  // Without a colon the whole text becomes the hours and the minutes stay empty, which fails the
  // shape check below.
  const size_t colon = text.find(':');
  const std::string_view hours = text.substr(0, colon);
  const std::string_view minutes =
      colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  // The hour may have one digit but the minutes need two: "8:30" passes, "8:5" does not. The
  // length limits also keep std::stoi from overflowing.
  const bool shaped =
      AllDigits(hours) && hours.size() <= 2 && AllDigits(minutes) && minutes.size() == 2;
  const int h = shaped ? std::stoi(std::string(hours)) : -1;
  const int m = shaped ? std::stoi(std::string(minutes)) : -1;
  if (h < 0 || h > 23 || m < 0 || m > 59)
    throw ECatalogAdmin(
        FormatText("Niewłaściwa godzina \"%S\" (oczekiwano GG:MM, np. 08:30).", {text}));
  // For "08:30" this is 510 / 1440, about 0.354 of a day.
  return static_cast<double>(h * 60 + m) / kMinutesPerDay;
}

int64_t ParseWholeNumber(std::string_view text, ValueRange range, std::string_view what) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // std::from_chars skips no spaces and stops at the first foreign character, so " 5" and "12x"
  // are refused, as is a number too large for 64 bits.
  if (text.empty() || error != std::errc() || stop != end || !range.Contains(value))
    throw ECatalogAdmin(FormatText("Niewłaściwa wartość %S: \"%S\" (dozwolone od %D do %D).",
                                   {what, text, range.min, range.max}));
  return value;
}

// Joins the items of all texts into one list in their order; an option given several times thus
// works like one longer list. Empty items are dropped.
std::vector<std::string> ParseListItems(const std::vector<std::string>& texts) {
  std::vector<std::string> items;
  for (const std::string& text : texts)
    for (std::string& item : ReadCommaText(text))
      if (!item.empty()) items.push_back(std::move(item));
  return items;
}

TDateTime FirstTermAtOrAfter(TDateTime now, TDateTime time_of_day, bool exact_time_only) {
  // Rounds because a fraction such as 510 / 1440 is not exact in binary and truncation could give
  // 509. The remainder turns a full day, 1440, into midnight.
  const int minutes = static_cast<int>(std::lround(time_of_day * kMinutesPerDay)) % kMinutesPerDay;
  // Builds the term from calendar parts instead of adding the fraction, so it falls on the exact
  // minute. The last part is 1 for a task bound to its exact time; ExactTimeOnly later tells such
  // terms apart.
  auto at_day = [&](TDateTime day) {
    const DateTimeParts d = DecodeDateTime(day);
    return EncodeDateTime(d.year, d.month, d.day, minutes / 60, minutes % 60, 0,
                          exact_time_only ? 1 : 0);
  };
  const TDateTime today = at_day(std::floor(now));
  // For 08:30, a call at 07:00 gives today and a call at 09:00 gives tomorrow; a term equal to
  // `now` still counts as today.
  return today >= now ? today : at_day(std::floor(now) + 1);
}

// Keeps only the first ten characters, the date without the time of day.
std::string PasswordDateText(TDateTime when) {
  return DateTimeText(when).substr(0, 10);
}

// ---- The administrator's writes ----------------------------------------------------------------

CatalogAdmin::CatalogAdmin(CatalogEnvironment env, std::chrono::milliseconds maintenance_wait)
    : home_(env.home),
      maintenance_wait_(maintenance_wait),
      path_(CatalogFilePath(env.home)),
      opened_(fs::Status(path_, true)),
      db_([&] {
        // Checked before the database object is built, so a mistyped home folder is reported
        // instead of being opened as a catalog. `env` is moved only here, after its home has been
        // used for the members above.
        if (!opened_)
          throw ECatalogAdmin(FormatText(
              "Brak pliku bazy danych %S (tworzy go vtxtool catalog create KATALOG).", {path_}));
        return std::move(env);
      }()) {}

// The path alone proves nothing: after a replacement it names a new file while this connection
// still has the old one open, and a write would be lost with it. Device and inode identify the
// file itself. The constructor guarantees that opened_ has a value.
void CatalogAdmin::CheckSameFile() {
  const std::optional<fs::FileStatus> now = fs::Status(path_, true);
  if (!now || now->device != opened_->device || now->inode != opened_->inode)
    throw ECatalogAdmin(FormatText(
        "Plik bazy danych %S został w międzyczasie zastąpiony (naprawa lub kompaktowanie przy "
        "uruchamianiu serwera). Nic nie zapisano; powtórz polecenie.",
        {path_}));
}

// Waits up to maintenance_wait_ for the shared lock. The caller must keep the result until its
// transaction has ended; declaring it before the transaction ensures this, since locals are
// destroyed in reverse order.
CatalogMaintenanceLock CatalogAdmin::HoldAgainstReplacement() {
  std::optional<CatalogMaintenanceLock> lock =
      CatalogMaintenanceLock::Claim(home_, FileLockKind::kShared, maintenance_wait_);
  if (!lock)
    throw ECatalogAdmin(
        "Serwer właśnie naprawia lub porządkuje katalog; spróbuj ponownie za chwilę. Nic nie "
        "zapisano.");
  return std::move(*lock);
}

StationWriteResult CatalogAdmin::DeclareStationTask(std::string_view station,
                                                    const TaskDeclaration& declaration) {
  // Names and values are checked before the lock is taken, so bad input never waits for
  // maintenance.
  const std::string name = AdminStationName(station);
  const std::string task_name =
      declaration.task_name.empty() ? std::string() : AdminTaskName(declaration.task_name);
  CheckDeclaration(declaration);

  const CatalogMaintenanceLock held = HoldAgainstReplacement();
  sql::Transaction tx(db_.Database().Connection());
  // Must follow the lock: checked earlier, the file could still be replaced between the check and
  // the write.
  CheckSameFile();
  StationWriteResult result;
  result.station_created = !db_.SelectStation(name);
  // The row is inserted first and then selected, because the later reads and writes of db_ work on
  // the selected station.
  if (result.station_created) {
    db_.Database().SetStationFields({"NAME", "DISPLAY"}, {name, int64_t{1}}, true);
    if (!db_.SelectStation(name))
      throw ECatalogAdmin(FormatText("Nie można dopisać stacji %S do bazy danych.", {name}));
  }
  TSettings settings = result.station_created ? TSettings{} : db_.LoadSettings();

  TTaskHelper helper;
  helper.Assign(settings.Tasks);
  // The count shows whether SelectDeclaredTask added a task or found one, which decides if
  // ApplyDeclaration fills in the defaults.
  const int before = helper.Count();
  SelectDeclaredTask(helper, task_name);
  result.task_created = helper.Count() > before;
  const TTask task =
      ApplyDeclaration(helper.Current(), declaration, result.task_created, db_.CurrentTime());
  helper.PutKeepIdentity(task);
  settings.Tasks = helper.Tasks();
  // The default task is settled before the station's terms are derived, as both steps work on the
  // final task list.
  EnsureDefaultTask(settings);
  DeriveStationSettings(settings);

  if (result.station_created) {
    db_.SaveSettings(settings);
  } else {
    // Only what the tasks decide: the station's own settings stay as the console left them.
    db_.ReplaceTasks(settings.Tasks);
    db_.Database().SetStationFields(
        {"DISPLAY", "LASTTERM", "NEXTTERM", "NextTaskName", "BACKUPONSHUTDOWN"},
        {int64_t{1}, settings.Terms.LastTerm, settings.Terms.NextTerm, settings.Terms.NextTaskName,
         int64_t{settings.Worker.BACKUPONSHUTDOWN}},
        false);
  }
  // Read back inside the transaction, so the caller gets the names and values as stored.
  result.station = db_.SelectedName();
  result.task = db_.FindTask(task.TaskName);
  tx.Commit();
  return result;
}

// Starts nothing itself: it moves the task's next term to one that has already come and stores it,
// so that the task is due. Tasks on demand and tasks bound to their exact time are refused, since
// a past term would not start them.
TTask CatalogAdmin::RequestBackupNow(std::string_view station, std::string_view task_name) {
  const std::string name = AdminStationName(station);
  const std::string wanted = task_name.empty() ? std::string() : AdminTaskName(task_name);
  const CatalogMaintenanceLock held = HoldAgainstReplacement();
  sql::Transaction tx(db_.Database().Connection());
  CheckSameFile();
  if (!db_.SelectStation(name))
    throw ECatalogAdmin(FormatText("Stacja %S nie istnieje w bazie danych.", {name}));
  TSettings settings = db_.LoadSettings();
  TTaskHelper helper;
  helper.Assign(settings.Tasks);
  const int index =
      wanted.empty() ? helper.IndexOfKind(TTaskHelper::kindDefault) : helper.IndexOf(wanted);
  if (index < 0)
    throw ECatalogAdmin(wanted.empty()
                            ? FormatText("Stacja %S nie ma zadania domyślnego.", {name})
                            : FormatText("Stacja %S nie ma zadania %S.", {name, wanted}));
  helper.SetIndex(index);
  TTask task = helper.Current();
  if (task.ScheduleType == stOnDemand)
    throw ECatalogAdmin(FormatText(
        "Zadanie %S jest wykonywane tylko na żądanie z konsoli; nadaj mu termin (--at GG:MM).",
        {task.TaskName}));
  // A task bound to its exact time starts only in the minute after a term.
  if (ExactTimeOnly(task.NextTerm))
    throw ECatalogAdmin(FormatText(
        "Zadanie %S jest wykonywane tylko o wyznaczonej godzinie; nie można go uruchomić teraz.",
        {task.TaskName}));
  // The term is taken from the task's own schedule instead of being set to the current moment. A
  // schedule that yields no term is reported like the other refusals.
  try {
    task.NextTerm = LatestTermAtOrBefore(task, db_.CurrentTime());
  } catch (const ETaskException& e) {
    throw ECatalogAdmin(e.what());
  }
  helper.PutKeepIdentity(task);
  settings.Tasks = helper.Tasks();
  DeriveStationSettings(settings);
  // The station row repeats the nearest term of its tasks, so both are written in one transaction;
  // otherwise they could disagree.
  db_.ReplaceTasks(settings.Tasks);
  db_.Database().SetStationFields({"NEXTTERM", "NextTaskName"},
                                  {settings.Terms.NextTerm, settings.Terms.NextTaskName}, false);
  TTask stored = db_.FindTask(task.TaskName);
  tx.Commit();
  return stored;
}

std::vector<StationOverview> CatalogAdmin::ListStations() {
  // The names are collected first and the statement ends with its block, so no query is left open
  // while the loop below selects and loads stations.
  std::vector<std::string> names;
  {
    auto s = db_.Database().Connection().Prepare(
        "SELECT NAME FROM CON WHERE NAME <> '' AND substr(NAME, 1, 1) <> '.' "
        "ORDER BY NAME COLLATE NOCASE");
    while (s.Step()) names.push_back(s.Text(0));
  }
  std::vector<StationOverview> stations;
  for (const std::string& name : names) {
    // A station deleted since the names were read is left out instead of failing the whole list.
    if (!db_.SelectStation(name)) continue;
    const TSettings settings = db_.LoadSettings();
    stations.push_back({name, settings.Active, settings.Terms, settings.Tasks.size()});
  }
  return stations;
}

TSettings CatalogAdmin::ReadStation(std::string_view station) {
  if (IsTemplateName(station) || !db_.SelectStation(station))
    throw ECatalogAdmin(FormatText("Brak stacji %S w bazie danych.", {station}));
  return db_.LoadSettings();
}

StoreWriteResult CatalogAdmin::WriteArchiveStore(std::string_view typed) {
  // Kept in the form in which the server compares the paths of incoming archives: a root
  // spelt otherwise would let every backup run to its end and then refuse its archive.
  const std::optional<std::string> canonical = CanonicalStoreRoot(typed);
  // The checks of the path and its folder come before the lock, so a refused path leaves the
  // catalog unchanged.
  if (!canonical) throw ECatalogAdmin(NotAbsoluteStoreRootText(typed));
  StoreWriteResult result;
  result.path = *canonical;
  const ColumnDef* column = FindColumnDef(kTableSto, "PATH");
  // A path that the column would cut is refused, since the shortened text would name another
  // folder.
  if (column && FitToColumn(column, result.path) != result.path)
    throw ECatalogAdmin(
        FormatText("Ścieżka magazynu archiwów jest dłuższa niż %D znaków.", {column->length}));
  const std::optional<fs::FileStatus> status = fs::Status(result.path, true);
  if (status && !status->is_folder)
    throw ECatalogAdmin(FormatText("%S istnieje i nie jest folderem.", {result.path}));
  if (!status) {
    // The folder is made before the path is stored, so the catalog does not point to a store that
    // could not be created.
    if (!fs::ForceFolders(result.path))
      throw ECatalogAdmin(FormatText("Nie można utworzyć folderu %S: %S",
                                     {result.path, std::string(std::strerror(errno))}));
    result.folder_created = true;
  }
  const CatalogMaintenanceLock held = HoldAgainstReplacement();
  sql::Transaction tx(db_.Database().Connection());
  CheckSameFile();
  db_.SetDestationFolder(result.path);
  tx.Commit();
  return result;
}

// Takes the first row by rowid; the answer is empty when no store is set.
std::string CatalogAdmin::ArchiveStore() {
  auto s = db_.Database().Connection().Prepare("SELECT PATH FROM STO ORDER BY rowid LIMIT 1");
  return s.Step() ? s.Text(0) : std::string();
}

size_t CatalogAdmin::AddArchivePassword(std::string_view password, std::string_view hint) {
  if (password.empty()) throw ECatalogAdmin("Błąd wewnętrzny ZPAP01 - Hasło nie może być puste.");
  const CatalogMaintenanceLock held = HoldAgainstReplacement();
  sql::Transaction tx(db_.Database().Connection());
  CheckSameFile();
  const std::string plain = db_.GetZipPasswords();  // protects a list stored unprotected
  // Read after GetZipPasswords, which may rewrite an unprotected list; read before, it would still
  // be the plain text and fail the comparison below.
  const std::string stored = GetSettingText(db_.Database(), "ZIPPWD");
  const std::vector<std::string> items = ReadCommaText(plain);
  // Enciphering is deterministic: a list that does not encipher back to what is stored was
  // not read whole, and writing over it would lose the passwords of older archives.
  const bool readable = stored.empty() || (EncryptSettingText(plain, kKeyNone, true) == stored &&
                                           !items.empty() && items.size() % 3 == 0);
  if (!readable)
    throw ECatalogAdmin(
        "Lista haseł jest uszkodzona. Hasło nie zostało dodane, aby nie utracić haseł "
        "starszych archiwów.");

  std::vector<PasswordTriple> triples = PasswordTriples(items);
  // Dated with the catalog's clock; the date is replaced below when the password is already in the
  // list.
  PasswordTriple added{std::string(password), PasswordDateText(db_.CurrentTime()),
                       std::string(hint)};
  const auto known = std::find_if(triples.begin(), triples.end(),
                                  [&](const PasswordTriple& t) { return t.password == password; });
  // A known password is moved, not doubled: it keeps its first date, and its old hint unless a new
  // one is given. With A, B, C stored, adding C gives C, A, B and the answer 3.
  if (known != triples.end()) {
    added.created = known->created;
    if (hint.empty()) added.hint = known->hint;
    triples.erase(known);
  }
  // The added password goes to the front; the older ones stay behind it for the archives made with
  // them.
  triples.insert(triples.begin(), std::move(added));
  db_.SetZipPasswords(WriteCommaText(PasswordItems(triples)));
  tx.Commit();
  return triples.size();
}

bool CatalogAdmin::HasArchivePassword() {
  return !db_.CurrentPassword().empty();
}

// ---- Texts -------------------------------------------------------------------------------------

std::string TermText(TDateTime term) {
  // A task that never ran and one without a next term both carry special values, which would print
  // as meaningless dates.
  if (NeverRan(term) || term >= NoNextTerm) return "---";
  return DateTimeText(term);
}

std::string ScheduleText(const TTask& task) {
  static constexpr std::string_view kWeekdays[] = {"pn", "wt", "śr", "cz", "pt", "so", "nd"};
  // The date takes ten characters and a separator follows, so the hours and minutes start at
  // position 11.
  const std::string at = DateTimeText(task.NextTerm).substr(11, 5);
  const std::string exact = ExactTimeOnly(task.NextTerm) ? ", tylko w określonym czasie" : "";
  switch (task.ScheduleType) {
    case stOnDemand:
      return "na żądanie";
    case stDaily:
      return "codziennie o " + at + exact;
    case stEveryNDays:
      return FormatText("co %D dni o %S", {task.ScheduleData, at}) + exact;
    case stEveryNHours:
      return FormatText("co %D godz. od %S", {task.ScheduleData, at}) + exact;
    case stWeekdays: {
      std::string days;
      // Bit 0 is Monday and bit 6 Sunday: ScheduleData 5 has bits 0 and 2 set and gives "pn, śr".
      for (int bit = 0; bit < 7; ++bit)
        if (task.ScheduleData & (1 << bit))
          days += (days.empty() ? "" : ", ") + std::string(kWeekdays[bit]);
      return "w dni: " + days + " o " + at + exact;
    }
    default:
      // A kind unknown to this code is shown by its number, so one odd row does not stop a
      // listing.
      return FormatText("nieznany rodzaj terminu %D", {task.ScheduleType});
  }
}

}  // namespace vtx
