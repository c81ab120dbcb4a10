// vtxtool console: the web console's administrator password, kept in the server's
// VTXServer.ini only as a salted hash. The running server reads it at every sign-in.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "platform/file_io.h"
#include "platform/ini_file.h"
#include "platform/terminal.h"
#include "server/app/console_password.h"
#include "server/app/console_settings.h"
#include "server/app/server_setup.h"
#include "vtxtool/commands.h"

namespace vtxtool {
namespace {

constexpr char kUsage[] =
    "console password [--clear] [--catalog KATALOG]  (hasło konsoli ze standardowego wejścia; "
    "--clear usuwa je, a konsola przyjmuje wtedy tylko połączenia z tego komputera)";

[[noreturn]] void Usage() {
  throw std::runtime_error(std::string("użycie: vtxtool ") + kUsage);
}

std::string NewConsolePassword() {
  const std::optional<std::string> first = vtx::ReadSecretLine("Wprowadź nowe hasło konsoli: ");
  if (!first || first->empty()) throw std::runtime_error("Hasło nie może być puste.");
  if (vtx::StandardInputIsTerminal()) {
    const std::optional<std::string> again =
        vtx::ReadSecretLine("Wprowadź jeszcze raz nowe hasło dla potwierdzenia: ");
    if (!again || *again != *first)
      throw std::runtime_error(
          "Wpisane hasła nie odpowiadają sobie. Ponownie wpisz nowe hasło w oba pola tekstowe.");
  }
  return *first;
}

int SetPassword(const Args& args) {
  Options o(args, {"--catalog"}, {"--clear"});
  if (!o.Positional().empty()) Usage();
  vtx::ServerIni ini(o.Value("--catalog").value_or(vtx::ServerHome()));
  if (o.Has("--clear")) {
    vtx::WriteConsolePasswordHash(ini.File(), "");
    std::printf(
        "Hasło konsoli usunięte; po ponownym uruchomieniu serwera konsola nasłuchuje "
        "tylko na adresie 127.0.0.1.\n");
    return 0;
  }
  vtx::WriteConsolePasswordHash(ini.File(), vtx::HashConsolePassword(NewConsolePassword()));
  // A hash that others can read can be guessed at offline: the file is its owner's alone.
  if (!vtx::fs::SetMode(ini.File().Path(), 0600))
    std::fprintf(stderr, "Uwaga: nie można ograniczyć praw do pliku %s do właściciela.\n",
                 ini.File().Path().c_str());
  std::printf("Hasło konsoli zapisane w %s (jako skrót PBKDF2 z solą).\n",
              ini.File().Path().c_str());
  return 0;
}

int RunConsole(const Args& args) {
  if (args.empty() || args[0] != "password") Usage();
  return SetPassword(Args(args.begin() + 1, args.end()));
}

Registrar console({"console", kUsage, RunConsole});

}  // namespace
}  // namespace vtxtool
