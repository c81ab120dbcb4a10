#include "server/app/console_settings.h"

namespace vtx {
namespace {

constexpr char kKeyEnabled[] = "Enabled";
constexpr char kKeyAddress[] = "Address";
constexpr char kKeyPort[] = "Port";
constexpr char kKeyWebRoot[] = "WebRoot";
constexpr char kKeyCertificate[] = "Certificate";
constexpr char kKeyKey[] = "Key";
constexpr char kKeyPasswordHash[] = "PasswordHash";

}  // namespace

ConsoleSettings ReadConsoleSettings(const IniFile& ini) {
  ConsoleSettings s;
  s.enabled = ini.ReadInteger(kConsoleSection, kKeyEnabled, 1) != 0;
  s.address = ini.ReadString(kConsoleSection, kKeyAddress, kDefaultConsoleAddress);
  if (s.address.empty()) s.address = kDefaultConsoleAddress;
  int32_t port = ini.ReadInteger(kConsoleSection, kKeyPort, kDefaultConsolePort);
  s.port = port >= 0 && port <= 65535 ? static_cast<uint16_t>(port) : kDefaultConsolePort;
  s.web_root = ini.ReadString(kConsoleSection, kKeyWebRoot, "");
  s.certificate = ini.ReadString(kConsoleSection, kKeyCertificate, "");
  s.key = ini.ReadString(kConsoleSection, kKeyKey, "");
  return s;
}

std::string ReadConsolePasswordHash(const IniFile& ini) {
  return ini.ReadString(kConsoleSection, kKeyPasswordHash, "");
}

void WriteConsolePasswordHash(IniFile& ini, const std::string& hash) {
  ini.WriteString(kConsoleSection, kKeyPasswordHash, hash);
}

}  // namespace vtx
