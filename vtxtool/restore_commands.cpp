// vtxtool restore: the files of one backup, with what its older archives hold for it, into a
// folder, straight from the store (no server needed).
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/strings.h"
#include "common/archive/archive_store.h"
#include "platform/file_io.h"
#include "server/restore/chain_restore.h"
#include "vtxtool/commands.h"

namespace vtxtool {
namespace {

constexpr char kUsage[] =
    "restore MAGAZYN STACJA ZADANIE FOLDER [--at ARCHIWUM] [--mask MASKA]... "
    "[--password HASŁO]... [--keep-existing] | restore --server STACJA ZADANIE FOLDER|--to-station "
    "[...] (przez działający serwer, jak server restore)";

// The station's folder in the store, its name compared without regard to case.
std::string StationFolder(const std::string& store, const std::string& station) {
  std::string wanted = station + std::string(vtx::kStationFolderSuffix);
  for (const auto& entry : vtx::fs::ListFolder(store, wanted))
    if (entry.status.is_folder) return store + "/" + entry.name;
  throw std::runtime_error("W magazynie " + store + " nie ma katalogu stacji " + station + ".");
}

void PrintLogLine(int level, const std::string& line) {
  const char* kind = level >= vtx::kRestoreError     ? "Błąd: "
                     : level >= vtx::kRestoreWarning ? "Uwaga: "
                                                     : "";
  std::fprintf(level >= vtx::kRestoreWarning ? stderr : stdout, "%s%s\n", kind, line.c_str());
}

int RunRestoreCommand(const Args& args) {
  // Through the running server: the same request as "server restore".
  if (std::find(args.begin(), args.end(), "--server") != args.end()) {
    Args forwarded{"server", "restore"};
    for (const std::string& a : args)
      if (a != "--server") forwarded.push_back(a);
    return RunCommand(forwarded);
  }
  Options o(args, {"--at", "--mask", "--password"}, {"--keep-existing"});
  const Args& pos = o.Positional();
  if (pos.size() != 4) throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
  std::string folder = StationFolder(AbsolutePath(pos[0]), pos[1]);
  std::vector<vtx::RestoreArchive> list = vtx::LoadArchiveList({folder});
  vtx::RestoreRequest request;
  // A path names the archive in full; a bare file name is looked for among the task's.
  std::string at = o.Value("--at").value_or("");
  if (at.find('/') != std::string::npos) at = AbsolutePath(at);
  request.chain = vtx::ArchiveChain(list, vtx::FindTaskArchive(list, pos[2], at));
  request.masks = o.Values("--mask");
  request.base_folder = AbsolutePath(pos[3]);
  request.overwrite = !o.Has("--keep-existing");
  request.passwords = o.Values("--password");
  bool terminal = isatty(STDERR_FILENO) != 0;
  vtx::RestoreEvents events;
  events.log = [&](int level, const std::string& line) {
    if (terminal) std::fprintf(stderr, "\r\033[K");
    PrintLogLine(level, line);
  };
  events.progress = [&](int percent, const std::string& text) {
    if (terminal) std::fprintf(stderr, "\r\033[K%3d%% %.100s", percent, text.c_str());
  };
  vtx::NobodyAnswers nobody;
  events.questions = &nobody;
  vtx::RestoreResult result = vtx::RunRestore(request, events);
  if (terminal) std::fprintf(stderr, "\r\033[K");
  std::printf("Odzyskano plików: %" PRId64 ", pozostawiono istniejących: %" PRId64
              ", brakujących: %zu, odrzuconych nazw: %zu, błędów: %zu\n",
              result.restored, result.kept, result.missing.size(), result.refused.size(),
              result.failed.size());
  return result.Complete() ? 0 : 1;
}

Registrar restore({"restore", kUsage, RunRestoreCommand});

}  // namespace
}  // namespace vtxtool
