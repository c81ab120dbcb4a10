// vtxtool script run: one event of a server script file, outside the server, with the host and
// the SScript object that the server uses, so that an administrator can try a script first.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "server/tasks/script_events.h"
#include "vtxtool/commands.h"

namespace vtxtool {
namespace {

constexpr const char* kUsage =
    "script run PLIK ZDARZENIE [ARGUMENT...] [--lang JĘZYK] [--limit MS]";

// Exit codes beside 0: the script failed, or it does not name the event at all.
constexpr int kScriptFailed = 1;
constexpr int kEventNotInScript = 3;

// What the server would write to its log goes to standard output, one entry a line.
class StandardOutputLog : public vtx::ScriptLog {
 public:
  void Write(int32_t level, int32_t /*kind*/, std::string_view text) override {
    std::printf("[%d] %.*s\n", level, static_cast<int>(text.size()), text.data());
    std::fflush(stdout);
  }
};

std::string ReadScriptFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("nie można odczytać pliku skryptu: " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The event becomes the name of the called function: it must be one name and nothing more.
bool IsFunctionName(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_' && c != '$') return false;
  }
  return true;
}

int32_t LimitOption(const Options& o) {
  const auto text = o.Value("--limit");
  if (!text) return vtx::kScriptEventTimeoutMs;
  size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(*text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text->size() || value < -1 || value > INT32_MAX)
    throw std::runtime_error("niepoprawna wartość opcji --limit: " + *text);
  return static_cast<int32_t>(value);
}

int RunScript(const Args& args) {
  const Options o(args, {"--lang", "--limit"});
  const Args& p = o.Positional();
  if (p.size() < 3 || p[0] != "run")
    throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
  const std::string& event = p[2];
  if (!IsFunctionName(event)) throw std::runtime_error("niepoprawna nazwa zdarzenia: " + event);

  const vtx::ServerScript script{
      ReadScriptFile(p[1]), o.Value("--lang").value_or(std::string(vtx::kScriptLanguageJScript))};
  vtx::ScriptEventRun run;
  run.timeout_ms = LimitOption(o);
  StandardOutputLog log;
  std::string result;
  const std::vector<std::string> event_args(p.begin() + 3, p.end());
  switch (vtx::RunScriptEvent(script, log, event, event_args, &result, run)) {
    case vtx::ScriptEventOutcome::kSkipped:
      std::fprintf(stderr, "vtxtool: skrypt nie zawiera nazwy zdarzenia %s; nic nie uruchomiono\n",
                   event.c_str());
      return kEventNotInScript;
    case vtx::ScriptEventOutcome::kFailed:
      return kScriptFailed;
    case vtx::ScriptEventOutcome::kDone:
      break;
  }
  if (!result.empty()) std::printf("Wynik: %s\n", result.c_str());
  return 0;
}

Registrar script({"script", kUsage, RunScript});

}  // namespace
}  // namespace vtxtool
