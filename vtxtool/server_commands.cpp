// vtxtool server and replicate: ask the running server, through its administration channel,
// to start or cancel a backup or a replication, to list a station's archives and to restore
// (followed to its end).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/app/admin_channel.h"
#include "server/app/server_setup.h"
#include "vtxtool/commands.h"

namespace vtxtool {
namespace {

constexpr char kUsage[] =
    "server backup STACJA [ZADANIE] | server cancel STACJA | server archives STACJA | "
    "server folders STACJA [FOLDER] | server archives --folder KATALOG | server contents STACJA "
    "ZADANIE [FOLDER] [--at ARCHIWUM] "
    "[--search TEKST] | server restore STACJA ZADANIE FOLDER|--to-station "
    "[--station-path ŚCIEŻKA] [--swap] [--at ARCHIWUM] [--mask MASKA]... [--keep-existing] "
    "(STACJA może zastąpić --folder KATALOG_ARCHIWÓW; każde z [--catalog KATALOG], domyślnie "
    "katalog serwera)";
// Pause between two status requests, and so roughly the delay with which log lines appear.
constexpr auto kFollowStep = std::chrono::milliseconds(200);

[[noreturn]] void Usage() {
  throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
}

// Polls the state of one restore job until the server calls it done, printing new log lines as
// they come. The exit code is 0 only for a result marked complete.
int FollowRestore(const std::string& home, int64_t job) {
  bool terminal = isatty(STDERR_FILENO) != 0;
  // Position in the job's log from which the next request reads. It is replaced by next_line of
  // each answer, so a line already printed is not asked for again.
  size_t next = 0;
  while (true) {
    nlohmann::json s =
        vtx::AskServer(home, {{"op", "restore.status"}, {"job", job}, {"from", next}});
    // Clears the percentage drawn by the previous round, which has no line break, so that log
    // lines do not run into it.
    if (terminal) std::fprintf(stderr, "\r\033[K");
    for (const auto& line : s["lines"]) {
      int level = line["level"].get<int>();
      // Levels from 3000 go to stderr, and from 5000 they are called errors: 3000 and 4999 print
      // as a warning, 2999 goes to stdout without a prefix.
      std::fprintf(level >= 3000 ? stderr : stdout, "%s%s\n",
                   level >= 5000   ? "Błąd: "
                   : level >= 3000 ? "Uwaga: "
                                   : "",
                   line["text"].get<std::string>().c_str());
    }
    next = s["next_line"].get<size_t>();
    // Tested after the lines of the same answer are printed, so the last messages of the job are
    // not lost.
    if (s["done"].get<bool>()) {
      // A job can end without a result; there are then no counts to print and the command fails.
      if (!s.contains("result")) return 1;
      const auto& r = s["result"];
      std::printf("Odzyskano plików: %lld, pozostawiono istniejących: %lld, brakujących: %zu\n",
                  r["restored"].get<long long>(), r["kept"].get<long long>(), r["missing"].size());
      return r["complete"].get<bool>() ? 0 : 1;
    }
    // Progress is drawn only on a terminal, so redirected output holds no control sequences. The
    // text is cut to 100 bytes.
    if (terminal)
      std::fprintf(stderr, "%3d%% %.100s", s["percent"].get<int>(),
                   s["text"].get<std::string>().c_str());
    std::this_thread::sleep_for(kFollowStep);
  }
}

// Parses the options of all subcommands together, then chooses by the first word and the number of
// positional words. A known word with the wrong count matches no branch and ends in the usage
// text.
int RunServerCommand(const Args& args) {
  Options o(args, {"--catalog", "--at", "--mask", "--station-path", "--search", "--folder"},
            {"--keep-existing", "--to-station", "--swap"});
  // A copy, because the folder form below inserts an element.
  Args pos = o.Positional();
  // A folder of archives chosen by path stands where the station would.
  std::string archive_folder;
  if (std::optional<std::string> folder = o.Value("--folder")) {
    archive_folder = AbsolutePath(*folder);
    // An empty station fills the gap so that later positions keep their meaning: "restore TASK DIR
    // --folder X" becomes restore, "", TASK, DIR, and the task is still pos[2].
    if (!pos.empty()) pos.insert(pos.begin() + 1, std::string());
  }
  // From here on pos[0] and pos[1] exist, which the branches rely on when they test only an upper
  // limit.
  if (pos.size() < 2) Usage();
  const std::string home = o.Value("--catalog").value_or(vtx::ServerHome());
  const std::string& what = pos[0];
  if (what == "backup" && pos.size() <= 3) {
    // A task left out is sent as an empty string, so the request has the same fields in both
    // forms.
    vtx::AskServer(home, {{"op", "backup.start"},
                          {"station", pos[1]},
                          {"task", pos.size() == 3 ? pos[2] : std::string()}});
    std::printf("Zlecono archiwizację stacji %s.\n", pos[1].c_str());
    return 0;
  }
  if (what == "cancel" && pos.size() == 2) {
    vtx::AskServer(home, {{"op", "backup.cancel"}, {"station", pos[1]}});
    std::printf("Anulowano zadanie stacji %s.\n", pos[1].c_str());
    return 0;
  }
  if (what == "archives" && pos.size() == 2) {
    // Both fields are sent each time: archive_folder is empty without --folder, and with it the
    // station is the empty filler.
    nlohmann::json a = vtx::AskServer(
        home, {{"op", "archives.list"}, {"station", pos[1]}, {"archive_folder", archive_folder}});
    for (const auto& row : a["archives"])
      std::printf("%s  %-16s %s\n", row["time"].get<std::string>().c_str(),
                  row["task"].get<std::string>().c_str(), row["path"].get<std::string>().c_str());
    return 0;
  }
  if (what == "folders" && pos.size() <= 3) {
    nlohmann::json a = vtx::AskServer(home, {{"op", "station.folders"},
                                             {"station", pos[1]},
                                             {"folder", pos.size() == 3 ? pos[2] : ""}});
    for (const auto& e : a["entries"]) {
      std::string name = e["name"].get<std::string>();
      // Name and extension arrive separately; the dot is added only when there is an extension, so
      // "report" and "txt" print as "report.txt" and a bare name gets no trailing dot.
      if (!e["extension"].get<std::string>().empty())
        name += "." + e["extension"].get<std::string>();
      std::printf("%-6s %-20s %12s  %s\n", e["kind"].get<std::string>().c_str(),
                  e["date"].get<std::string>().c_str(), e["info"].get<std::string>().c_str(),
                  name.c_str());
    }
    return 0;
  }
  if (what == "contents" && (pos.size() == 3 || pos.size() == 4)) {
    // Without a folder argument the listing starts at "/". The archive and search fields are empty
    // when their options are absent.
    nlohmann::json a = vtx::AskServer(home, {{"op", "contents.list"},
                                             {"station", pos[1]},
                                             {"task", pos[2]},
                                             {"folder", pos.size() == 4 ? pos[3] : "/"},
                                             {"archive", o.Value("--at").value_or("")},
                                             {"search", o.Value("--search").value_or("")},
                                             {"archive_folder", archive_folder}});
    // Problems go to stderr, which leaves only the rows on stdout for a script to read.
    for (const auto& p : a["problems"])
      std::fprintf(stderr, "Uwaga: %s\n", p["text"].get<std::string>().c_str());
    for (const auto& row : a["rows"]) {
      std::string name = row["name"].get<std::string>();
      if (!row["extension"].get<std::string>().empty())
        name += "." + row["extension"].get<std::string>();
      int64_t size = row["size"].get<int64_t>();
      // A negative size marks a row that has no size to show and is printed as a folder.
      std::printf("%-6s %14s  %s\n", row["kind"].get<std::string>().c_str(),
                  size < 0 ? "<DIR>" : std::to_string(size).c_str(), name.c_str());
    }
    return 0;
  }
  bool to_station = o.Has("--to-station");
  // Restoring to the station takes no target folder, hence three positional words instead of four;
  // a folder given along with --to-station leads to the usage error.
  if (what == "restore" && pos.size() == (to_station ? 3u : 4u)) {
    nlohmann::json request = {{"op", "restore.start"},
                              {"station", pos[1]},
                              {"task", pos[2]},
                              {"archive", o.Value("--at").value_or("")},
                              {"masks", o.Values("--mask")},
                              {"overwrite", !o.Has("--keep-existing")},
                              {"archive_folder", archive_folder}};
    if (to_station) {
      request["to_station"] = true;
      request["station_path"] = o.Value("--station-path").value_or("");
      request["swap_at_restart"] = o.Has("--swap");
    } else {
      // Made absolute here, because a relative path refers to the folder this command was started
      // in, which the server process does not share.
      request["target"] = AbsolutePath(pos[3]);
    }
    // The start request answers with the job number, and the command stays to follow that job
    // until it ends.
    return FollowRestore(home, vtx::AskServer(home, request)["job"].get<int64_t>());
  }
  Usage();
}

constexpr char kReplicateUsage[] =
    "replicate now [STACJA [ZADANIE]] [--kind 1|2|3] [--simulation] | replicate cancel "
    "[--kind 1|2|3] (rodzaj: 1 folder, 2 płyta, 3 taśma; domyślnie 1; [--catalog KATALOG])";

[[noreturn]] void ReplicateUsage() {
  throw std::runtime_error(std::string("użycie: vtxtool ") + kReplicateUsage);
}

int KindOption(const Options& o) {
  const std::string kind = o.Value("--kind").value_or("1");
  if (kind != "1" && kind != "2" && kind != "3") ReplicateUsage();
  return kind[0] - '0';
}

// "Replikuj teraz" and its cancel on the running server.
int RunReplicateCommand(const Args& args) {
  Options o(args, {"--catalog", "--kind"}, {"--simulation"});
  const Args pos = o.Positional();
  const std::string home = o.Value("--catalog").value_or(vtx::ServerHome());
  if (!pos.empty() && pos[0] == "now" && pos.size() <= 3) {
    vtx::AskServer(home, {{"op", "replicate.start"},
                          {"kind", KindOption(o)},
                          {"station", pos.size() > 1 ? pos[1] : std::string()},
                          {"task", pos.size() > 2 ? pos[2] : std::string()},
                          {"simulation", o.Has("--simulation")}});
    std::printf("Zlecono replikację.\n");
    return 0;
  }
  if (pos.size() == 1 && pos[0] == "cancel") {
    nlohmann::json a = vtx::AskServer(home, {{"op", "replicate.cancel"}, {"kind", KindOption(o)}});
    std::printf("Przerwano replikacji: %zu.\n", a["cancelled"].get<size_t>());
    return 0;
  }
  ReplicateUsage();
}

Registrar server({"server", kUsage, RunServerCommand});
Registrar replicate({"replicate", kReplicateUsage, RunReplicateCommand});

}  // namespace
}  // namespace vtxtool
