// vtxtool catalog: creates a new catalog, runs the server's start-up phases on one, or
// compacts one, while no server works with it.
#include <cstdio>
#include <stdexcept>

#include "common/version.h"
#include "platform/file_io.h"
#include "server/catalog/catalog_lock.h"
#include "server/catalog/catalog_maintenance.h"
#include "server/catalog/catalog_schema.h"
#include "server/catalog/catalog_startup.h"
#include "vtxtool/commands.h"

namespace vtxtool {
namespace {

// One string serves both the help listing, through the Registrar below, and every usage error of
// the group, so a new subcommand or option needs its words added here only.
constexpr char kUsage[] =
    "catalog create KATALOG [--store ŚCIEŻKA] | catalog check KATALOG [--repair] [--compact] "
    "[--help-url ADRES] | catalog compact KATALOG";

// Takes the catalog folder from the positional arguments and accepts exactly one. The Options
// constructor has already removed known options and thrown on unknown ones, so a second word here
// is a surplus argument.
std::string FolderArgument(const Options& o) {
  if (o.Positional().size() != 1)
    throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
  return o.Positional()[0];
}

int Create(const Args& args) {
  Options o(args, {"--store"});
  const std::string home = FolderArgument(o);
  vtx::CreateCatalog(home, vtx::OwnVersion(), o.Value("--store").value_or(""));
  std::printf("Utworzono bazę danych %s\n", vtx::CatalogFilePath(home).c_str());
  return 0;
}

// The outcome of the phases becomes the exit code: 0 when result.ok is set, otherwise 1.
int Check(const Args& args) {
  Options o(args, {"--help-url"}, {"--repair", "--compact"});
  vtx::CatalogStartupOptions options;
  options.home = FolderArgument(o);
  options.repair_requested = o.Has("--repair");
  options.compact_requested = o.Has("--compact");
  options.program_version = vtx::OwnVersion();
  options.help_url = o.Value("--help-url").value_or("");
  vtx::ProgressOperation window{std::string(vtx::kStartupCaption)};
  vtx::CatalogStartupResult result = vtx::RunCatalogStartup(options, window);
  // Lines are read from the window once the run has returned, and before ok is looked at, so a
  // failed start-up prints its messages too.
  for (const std::string& line : window.Lines()) std::printf("%s\n", line.c_str());
  return result.ok ? 0 : 1;
}

int Compact(const Args& args) {
  Options o(args, {});
  const std::string home = FolderArgument(o);
  const std::string path = vtx::CatalogFilePath(home);
  // Tested before the lock is asked for, so a mistyped folder is reported with the full path of
  // the file that is absent.
  if (!vtx::fs::FileExists(path)) throw std::runtime_error("brak pliku bazy danych " + path);
  // The lock object lives until the function returns, so both size readings and the compaction
  // between them happen while it is held.
  vtx::CatalogLock lock = vtx::CatalogLock::Acquire(home);
  const int64_t before = vtx::fs::FileSize(path);
  vtx::CompactCatalogFile(home);
  std::printf("Kompaktowanie zakończone: %lld -> %lld B\n", static_cast<long long>(before),
              static_cast<long long>(vtx::fs::FileSize(path)));
  return 0;
}

int RunCatalog(const Args& args) {
  if (args.empty()) throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
  // Dropping the first word relies on the empty check above, since begin() + 1 is not valid on an
  // empty list.
  const Args rest(args.begin() + 1, args.end());
  if (args[0] == "create") return Create(rest);
  if (args[0] == "check") return Check(rest);
  if (args[0] == "compact") return Compact(rest);
  throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
}

Registrar catalog({"catalog", kUsage, RunCatalog});

}  // namespace
}  // namespace vtxtool
