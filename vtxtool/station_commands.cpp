// vtxtool station, store and password: the administrator's writes into a catalog (stations
// and their tasks, the archive store, the archive passwords), also while the server works with
// it, so that installations can be scripted.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/terminal.h"
#include "server/app/server_setup.h"
#include "server/catalog/catalog_admin.h"
#include "server/model/task_model.h"
#include "server/model/task_terms.h"
#include "vtxtool/commands.h"

namespace vtxtool {
namespace {

constexpr char kStationUsage[] =
    "station add NAZWA --include LISTA [--exclude LISTA] [--task ZADANIE] [--at GG:MM "
    "[--every-days N] [--exact-time]] [--type 0|1|2] [--crypto 0|1|2|3] [--catalog KATALOG] | "
    "station list [--catalog KATALOG] | station show NAZWA [--catalog KATALOG] | "
    "station backup NAZWA [--task ZADANIE] [--catalog KATALOG]";
constexpr char kStoreUsage[] =
    "store set ŚCIEŻKA [--catalog KATALOG] | store show [--catalog KATALOG]";
constexpr char kPasswordUsage[] =
    "password add [--hint WSKAZÓWKA] [--catalog KATALOG]  (hasło ze standardowego wejścia)";

constexpr char kNoArchivePasswordText[] =
    "Zadanie wymaga szyfrowania archiwum, ale nie ustawiono hasła szyfrowania archiwów. Najpierw "
    "dodaj hasło: vtxtool password add.";

// Statements of the server wait this long for each other; a command waits a little longer.
constexpr int kBusyTimeoutMs = 15000;

// Marked noreturn so that functions returning int can end in this call without a return statement.
[[noreturn]] void Usage(const char* usage) {
  throw std::runtime_error(std::string("użycie: vtxtool ") + usage);
}

// The one place where this file's commands choose their catalog: --catalog if given, otherwise the
// server's own folder. Each caller must list --catalog among its options, or the parser refuses it
// as unknown.
vtx::CatalogAdmin OpenCatalog(const Options& o) {
  vtx::CatalogEnvironment env;
  env.home = o.Value("--catalog").value_or(vtx::ServerHome());
  env.busy_timeout_ms = kBusyTimeoutMs;
  return vtx::CatalogAdmin(std::move(env));
}

// For commands that take a single positional word. The usage text is passed in because the station
// and store groups share this function.
std::string OnlyName(const Options& o, const char* usage) {
  if (o.Positional().size() != 1) Usage(usage);
  return o.Positional()[0];
}

// ---- station -------------------------------------------------------------------------------

vtx::TaskDeclaration Declaration(const Options& o) {
  // Fields whose option is absent keep the default of TaskDeclaration. The name, the two lists and
  // the exact-time flag are set each time, to an empty value or false if not given.
  vtx::TaskDeclaration d;
  d.task_name = o.Value("--task").value_or("");
  // Every repetition of --include is passed on, so lists can be split over several options;
  // --exclude works the same way.
  d.includes = vtx::ParseListItems(o.Values("--include"));
  d.excludes = vtx::ParseListItems(o.Values("--exclude"));
  if (auto at = o.Value("--at")) d.at = vtx::ParseTimeOfDay(*at);
  if (auto days = o.Value("--every-days")) {
    // Relies on --at having been parsed just above; moving this block before it would refuse every
    // use of --every-days.
    if (!d.at) throw vtx::ECatalogAdmin("Opcja --every-days wymaga godziny (--at GG:MM).");
    // The range is checked on the wide number before the cast, so a value too large is reported
    // instead of being cut down to one that fits.
    d.every_days = static_cast<int32_t>(
        vtx::ParseWholeNumber(*days, vtx::settings_range::ScheduleStep, "opcji --every-days"));
  }
  if (auto type = o.Value("--type"))
    d.back_type =
        static_cast<uint8_t>(vtx::ParseWholeNumber(*type, {0, vtx::btDelta}, "opcji --type"));
  if (auto crypto = o.Value("--crypto"))
    d.crypto_type =
        static_cast<uint8_t>(vtx::ParseWholeNumber(*crypto, {0, vtx::ctTwofish}, "opcji --crypto"));
  d.exact_time_only = o.Has("--exact-time");
  return d;
}

// Prints one task for station add and station show, so both display the same fields.
void PrintTask(const vtx::TTask& t) {
  std::printf("  zadanie %s%s\n", t.TaskName.c_str(),
              t.TaskDefault ? std::string(vtx::DefaultTaskMarker).c_str() : "");
  std::printf("    termin:          %s\n", vtx::ScheduleText(t).c_str());
  // A task run on demand has no schedule, so dashes stand in place of whatever NextTerm holds.
  std::printf("    następny termin: %s\n",
              t.ScheduleType == vtx::stOnDemand ? "---" : vtx::TermText(t.NextTerm).c_str());
  std::printf("    ostatni termin:  %s\n", vtx::TermText(t.LastTerm).c_str());
  // The number is compared with the last known type before it is used as an index; an unknown one
  // from the catalog prints as "?" instead of reading past the captions. The temporary string
  // lives until printf returns, so its c_str() stays valid.
  std::printf(
      "    typ:             %d %s\n", t.BackType,
      t.BackType <= vtx::btDelta ? std::string(vtx::BackTypeCaptions[t.BackType]).c_str() : "?");
  // The same guard as for the type above, here with ctTwofish as the last caption.
  std::printf("    szyfrowanie:     %d %s\n", t.CryptoType,
              t.CryptoType <= vtx::ctTwofish
                  ? std::string(vtx::CryptoTypeCaptions[t.CryptoType]).c_str()
                  : "?");
  std::printf("    włączone:        %s\n", t.RangeIncluds.c_str());
  std::printf("    wyłączone:       %s\n", t.RangeExcluds.c_str());
}

// Adds a station with a task or updates an existing one; the result tells which of the two
// happened to each.
int StationAdd(const Args& args) {
  Options o(args,
            {"--catalog", "--include", "--exclude", "--task", "--every-days", "--at", "--type",
             "--crypto"},
            {"--exact-time"});
  const std::string name = OnlyName(o, kStationUsage);
  // All option values are parsed before the catalog is opened, so a bad hour or number ends the
  // command before anything is written.
  const vtx::TaskDeclaration declaration = Declaration(o);
  vtx::CatalogAdmin admin = OpenCatalog(o);
  // Every backup of such a task would fail in its preparation, so it is not stored at all.
  if (declaration.crypto_type != vtx::ctNone && !admin.HasArchivePassword())
    throw vtx::ECatalogAdmin(kNoArchivePasswordText);
  const vtx::StationWriteResult r = admin.DeclareStationTask(name, declaration);
  // The names come from the result, not from the command line, because --task may have been left
  // out and the declaration then holds an empty task name.
  std::printf("%s stację %s; %s zadanie %s.\n", r.station_created ? "Dodano" : "Zaktualizowano",
              r.station.c_str(), r.task_created ? "dodano" : "zaktualizowano",
              r.task.TaskName.c_str());
  PrintTask(r.task);
  return 0;
}

int StationList(const Args& args) {
  Options o(args, {"--catalog"});
  if (!o.Positional().empty()) Usage(kStationUsage);
  vtx::CatalogAdmin admin = OpenCatalog(o);
  // One station a line with tabs between the fields, which scripts can split. The space before the
  // next task's name is printed only when there is a name.
  for (const vtx::StationOverview& s : admin.ListStations())
    std::printf("%s\t%s\tzadań: %zu\tnastępny termin: %s%s%s\n", s.name.c_str(),
                s.active ? "włączona" : "wyłączona", s.task_count,
                vtx::TermText(s.terms.NextTerm).c_str(), s.terms.NextTaskName.empty() ? "" : " ",
                s.terms.NextTaskName.c_str());
  return 0;
}

int StationShow(const Args& args) {
  Options o(args, {"--catalog"});
  const std::string name = OnlyName(o, kStationUsage);
  vtx::CatalogAdmin admin = OpenCatalog(o);
  // Must come before SelectedName below, which is printed as the name of the station just read.
  const vtx::TSettings s = admin.ReadStation(name);
  std::printf("Stacja %s (%s)\n", admin.Stations().SelectedName().c_str(),
              s.Active ? "włączona" : "wyłączona");
  if (!s.DESCRIPT.empty()) std::printf("  opis: %s\n", s.DESCRIPT.c_str());
  std::printf("  następny termin: %s %s\n", vtx::TermText(s.Terms.NextTerm).c_str(),
              s.Terms.NextTaskName.c_str());
  std::printf("  ostatni termin:  %s\n", vtx::TermText(s.Terms.LastTerm).c_str());
  for (const vtx::TTask& t : s.Tasks) PrintTask(t);
  return 0;
}

// The scheduler of a running server starts the task on its next pass (within seconds).
int StationBackup(const Args& args) {
  Options o(args, {"--catalog", "--task"});
  const std::string name = OnlyName(o, kStationUsage);
  vtx::CatalogAdmin admin = OpenCatalog(o);
  // Only records the request and returns the task with its new term; the command neither waits for
  // the backup nor learns how it ends. Without --task an empty name is passed on.
  const vtx::TTask task = admin.RequestBackupNow(name, o.Value("--task").value_or(""));
  std::printf("Zadanie %s stacji %s ma termin %s; serwer je uruchomi, gdy stacja będzie gotowa.\n",
              task.TaskName.c_str(), admin.Stations().SelectedName().c_str(),
              vtx::TermText(task.NextTerm).c_str());
  return 0;
}

// Chooses the subcommand by its first word and hands it the remaining ones. An unknown word gets
// the usage text of the whole group.
int RunStation(const Args& args) {
  if (args.empty()) Usage(kStationUsage);
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "add") return StationAdd(rest);
  if (args[0] == "list") return StationList(rest);
  if (args[0] == "show") return StationShow(rest);
  if (args[0] == "backup") return StationBackup(rest);
  Usage(kStationUsage);
}

// ---- store ---------------------------------------------------------------------------------

int StoreSet(const Args& args) {
  Options o(args, {"--catalog"});
  const std::string path = OnlyName(o, kStoreUsage);
  vtx::CatalogAdmin admin = OpenCatalog(o);
  const vtx::StoreWriteResult r = admin.WriteArchiveStore(path);
  if (r.folder_created) std::printf("Utworzono folder %s.\n", r.path.c_str());
  // Shows the path returned by the write, which is the one the catalog now uses, rather than the
  // argument as typed.
  std::printf("Magazyn archiwów: %s\n", r.path.c_str());
  return 0;
}

int StoreShow(const Args& args) {
  Options o(args, {"--catalog"});
  if (!o.Positional().empty()) Usage(kStoreUsage);
  vtx::CatalogAdmin admin = OpenCatalog(o);
  const std::string path = admin.ArchiveStore();
  // An empty path means that no store has been set; it is spelled out instead of printing a blank.
  std::printf("Magazyn archiwów: %s\n", path.empty() ? "(nie ustawiono)" : path.c_str());
  return 0;
}

int RunStore(const Args& args) {
  if (args.empty()) Usage(kStoreUsage);
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "set") return StoreSet(rest);
  if (args[0] == "show") return StoreShow(rest);
  Usage(kStoreUsage);
}

// ---- password ------------------------------------------------------------------------------

// The new password from standard input; on a terminal typed twice, without echo.
std::string NewPassword() {
  // No line at all and an empty line are refused alike, so an empty password cannot reach the
  // catalog from here.
  const std::optional<std::string> first = vtx::ReadSecretLine("Wprowadź nowe hasło: ");
  if (!first || first->empty())
    throw vtx::ECatalogAdmin("Błąd wewnętrzny ZPAP01 - Hasło nie może być puste.");
  // The second entry guards against typing errors that cannot be seen without echo. With
  // redirected input the password is read once, so a script supplies a single line.
  if (vtx::StandardInputIsTerminal()) {
    const std::optional<std::string> again =
        vtx::ReadSecretLine("Wprowadź jeszcze raz nowe hasło dla potwierdzenia: ");
    // A missing second line counts as a mismatch; the test comes first because the comparison
    // dereferences the optional.
    if (!again || *again != *first)
      throw vtx::ECatalogAdmin(
          "Wpisane hasła nie odpowiadają sobie. Ponownie wpisz nowe hasło w oba pola tekstowe.");
  }
  return *first;
}

int PasswordAdd(const Args& args) {
  Options o(args, {"--catalog", "--hint"});
  if (!o.Positional().empty()) Usage(kPasswordUsage);
  vtx::CatalogAdmin admin = OpenCatalog(o);
  // NewPassword runs before the call is made, so an empty or mismatched entry throws and nothing
  // is added. The returned count is the length of the whole list.
  const size_t count = admin.AddArchivePassword(NewPassword(), o.Value("--hint").value_or(""));
  std::printf(
      "Hasło zapisane; szyfruje odtąd nowe archiwa. Haseł na liście (pozostałe odczytują "
      "starsze archiwa): %zu\n",
      count);
  return 0;
}

int RunPassword(const Args& args) {
  // The order of the two tests matters: args[0] may be read only once the list is known not to be
  // empty.
  if (args.empty() || args[0] != "add") Usage(kPasswordUsage);
  return PasswordAdd(Args(args.begin() + 1, args.end()));
}

// Three groups come from this one file, each with its own usage line. UsageText sorts the lines,
// so the order here does not affect the help.
Registrar station({"station", kStationUsage, RunStation});
Registrar store({"store", kStoreUsage, RunStore});
Registrar password({"password", kPasswordUsage, RunPassword});

}  // namespace
}  // namespace vtxtool
