#include "server/app/console_worker_pages.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/commands.h"

namespace vtx {
namespace {

constexpr int64_t kKilobyte = 1024;

// One number of the page: its field in the JSON, its caption (for the refusals) and its range.
struct NumberField {
  const char* name;
  const char* caption;
  int64_t low;
  int64_t high;
  int32_t TWorkerSettings::*member;
};

constexpr NumberField kWorkerNumbers[] = {
    {"resend_interval", "Odstęp między próbami wysłania danych (ms)", 0, 16777216,
     &TWorkerSettings::RESENDINTERVAL},
    {"read_timeout", "Czas oczekiwania na pakiet (ms, 0 = bez ograniczenia)", 0, 16777216,
     &TWorkerSettings::READTIMEOUT},
    {"send_buffer_size", "Największa wysyłana porcja danych (B)", 0, 16777216,
     &TWorkerSettings::SENDBUFFERSIZE},
    {"reconnect_interval", "Odstęp między próbami połączenia (ms)", 0, 16777216,
     &TWorkerSettings::RECONNECTINTERVAL},
    {"cache_size", "Bufor wyjściowy archiwum (B)", 0, 1073741824, &TWorkerSettings::CACHESIZE},
    {"custom_block_size", "Bufor kompresji (B, 0 = domyślny)", 0, 16777216,
     &TWorkerSettings::CUSTOMBLOCKSIZE},
    {"level", "Stopień kompresji", 0, 9, &TWorkerSettings::LEVEL},
    {"priority", "Priorytet archiwizacji", 0, 6, &TWorkerSettings::PRIORITY},
    {"read_retry", "Liczba prób otwarcia pliku", 0, 255, &TWorkerSettings::READRETRY},
    {"read_retry_delay", "Odstęp między próbami odczytu (ms)", 0, 65535,
     &TWorkerSettings::READRETRYDELAY},
};

struct FlagField {
  const char* name;
  bool AdvancedSettings::*member;
};

constexpr FlagField kFlags[] = {
    {"backup_locked", &AdvancedSettings::BACKUPLOCKED},
    {"backup_locked_can_suspend", &AdvancedSettings::BACKUPLOCKEDCANSUSPEND},
    {"backup_locked_can_cancel", &AdvancedSettings::BACKUPLOCKEDCANCANCEL},
    {"backup_locked_can_delay", &AdvancedSettings::BACKUPLOCKEDCANDELAY},
    {"shutdown_can_user_cancel", &AdvancedSettings::BackupOnShutdownCanUserCancel},
    {"time_sync", &AdvancedSettings::TIMESYNC},
    {"network_warnings", &AdvancedSettings::NetworkWarnings},
};

constexpr char kFragThresholdCaption[] = "Archiwizuj fragmentami pliki większe niż (kB)";
constexpr char kFragSizeCaption[] = "Rozmiar fragmentu (kB)";
constexpr char kSpeedCaption[] = "Ograniczenie szybkości transferu (kb/s)";

std::string TimeText(TDateTime time) {
  const int minutes =
      static_cast<int>(std::lround((time - std::floor(time)) * 24 * 60)) % (24 * 60);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
  return text;
}

const nlohmann::json& Member(const nlohmann::json& object, const char* name) {
  if (!object.contains(name))
    throw EVTXBase(FormatText("Brak wartości pola %S ustawień zaawansowanych.", {name}));
  return object.at(name);
}

int64_t Number(const nlohmann::json& object, const char* name, const char* caption, int64_t low,
               int64_t high) {
  const nlohmann::json& value = Member(object, name);
  if (!value.is_number_integer())
    throw EVTXBase(FormatText("Wartość \"%S\" musi być liczbą całkowitą.", {caption}));
  const int64_t number = value.get<int64_t>();
  if (number < low || number > high)
    throw EVTXBase(FormatText("Wartość \"%S\" musi się mieścić w zakresie od %D do %D.",
                              {caption, low, high}));
  return number;
}

bool Flag(const nlohmann::json& object, const char* name) {
  const nlohmann::json& value = Member(object, name);
  if (!value.is_boolean())
    throw EVTXBase(FormatText("Niepoprawna wartość pola %S ustawień zaawansowanych.", {name}));
  return value.get<bool>();
}

TDateTime Time(const nlohmann::json& object, const char* name, const char* caption) {
  const nlohmann::json& value = Member(object, name);
  int hours = -1, minutes = -1;
  char rest = 0;
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (std::sscanf(text.c_str(), "%2d:%2d%c", &hours, &minutes, &rest) != 2 || hours < 0 ||
      hours > 23 || minutes < 0 || minutes > 59)
    throw EVTXBase(
        FormatText("Niepoprawna godzina \"%S\": %S (oczekiwano GG:MM).", {caption, text}));
  return (hours * 60 + minutes) / (24.0 * 60);
}

nlohmann::json AdvancedView(const AdvancedSettings& a) {
  nlohmann::json view = nlohmann::json::object();
  for (const NumberField& f : kWorkerNumbers) view[f.name] = a.worker.*f.member;
  for (const FlagField& f : kFlags) view[f.name] = a.*f.member;
  view["frag_threshold_kb"] = a.FRAGTHRESHOLD / kKilobyte;
  view["frag_size_kb"] = a.FRAGSIZE / kKilobyte;
  view["speed_limit"] = a.SpeedLimit.SpeedLimit;
  view["speed_limit_start"] = TimeText(a.SpeedLimit.SpeedLimitPeriodStart);
  view["speed_limit_stop"] = TimeText(a.SpeedLimit.SpeedLimitPeriodStop);
  view["speed_limit_except"] = a.SpeedLimit.SpeedLimitExceptCase;
  return view;
}

nlohmann::json CommandView(const std::string& line) {
  try {
    const TCommand c = DecodeCommand(line);
    return {
        {"when", c.when}, {"wait", c.wait}, {"command", c.command}, {"parameters", c.parameters}};
  } catch (const EVTXBase& e) {
    return {{"raw", line}, {"error", e.what()}};
  }
}

bool IsMapping(std::string_view command) {
  const std::string word = Trim(command);
  return SameTextNoCase(word, kCommandMap) || SameTextNoCase(word, kCommandFtpUse);
}

std::string CommandLine(const nlohmann::json& item) {
  if (!item.is_object()) throw EVTXBase("Niepoprawny opis polecenia.");
  if (item.contains("raw")) {
    if (!item["raw"].is_string()) throw EVTXBase("Niepoprawny opis polecenia.");
    return item["raw"].get<std::string>();
  }
  return EncodeCommand(CommandFromConsole(item));
}

}  // namespace

TCommand CommandFromConsole(const nlohmann::json& item) {
  if (!item.is_object()) throw EVTXBase("Niepoprawny opis polecenia.");
  TCommand c;
  try {
    c.command = Trim(item.value("command", std::string()));
    c.parameters = item.value("parameters", std::string());
    c.wait = item.value("wait", false);
    const int when = item.value("when", 0);
    if (when < 0 || when > 255) throw EVTXBase("Niepoprawny opis polecenia.");
    c.when = static_cast<uint8_t>(when);
  } catch (const nlohmann::json::exception&) {
    throw EVTXBase("Niepoprawny opis polecenia.");
  }
  if (IsMapping(c.command)) {
    c.wait = true;
    c.when = cwAuto;
  }
  return c;
}

nlohmann::json WorkerPagesView(const TSettings& settings) {
  TSettings defaults = settings;
  RestoreEditorDefaults(defaults);
  nlohmann::json commands = nlohmann::json::array();
  for (const std::string& line : DecodeCommandList(settings.Worker.COMMANDS))
    commands.push_back(CommandView(line));
  return {{"worker", AdvancedView(AdvancedOf(settings))},
          {"worker_defaults", AdvancedView(AdvancedOf(defaults))},
          {"commands", commands}};
}

AdvancedSettings ParseAdvanced(const nlohmann::json& worker) {
  if (!worker.is_object()) throw EVTXBase("Niepoprawny opis ustawień zaawansowanych.");
  AdvancedSettings a;
  a.worker = TWorkerSettings{};
  for (const NumberField& f : kWorkerNumbers)
    a.worker.*f.member = static_cast<int32_t>(Number(worker, f.name, f.caption, f.low, f.high));
  for (const FlagField& f : kFlags) a.*f.member = Flag(worker, f.name);
  a.FRAGTHRESHOLD = static_cast<int32_t>(
      Number(worker, "frag_threshold_kb", kFragThresholdCaption, 100, 2096128) * kKilobyte);
  a.FRAGSIZE = static_cast<int32_t>(Number(worker, "frag_size_kb", kFragSizeCaption, 100, 2006128) *
                                    kKilobyte);
  const int64_t speed =
      Number(worker, "speed_limit", kSpeedCaption, 0, std::numeric_limits<int32_t>::max());
  if (speed != 0 && (speed < 50 || speed > 1000000))
    throw EVTXBase(
        FormatText("Wartość \"%S\" musi się mieścić w zakresie od %D do %D (0 = bez ograniczenia).",
                   {kSpeedCaption, 50, 1000000}));
  a.SpeedLimit.SpeedLimit = static_cast<int32_t>(speed);
  a.SpeedLimit.SpeedLimitPeriodStart = Time(worker, "speed_limit_start", "Ograniczenie od");
  a.SpeedLimit.SpeedLimitPeriodStop = Time(worker, "speed_limit_stop", "Ograniczenie do");
  a.SpeedLimit.SpeedLimitExceptCase = static_cast<int32_t>(
      Number(worker, "speed_limit_except", "Z wyjątkiem", slNoException, slExceptSunday));
  return a;
}

std::string ParseCommands(const nlohmann::json& commands) {
  if (!commands.is_array()) throw EVTXBase("Niepoprawna lista poleceń zdalnych.");
  std::vector<std::string> lines;
  for (size_t i = 0; i < commands.size(); ++i) {
    try {
      lines.push_back(CommandLine(commands[i]));
    } catch (const EVTXBase& e) {
      throw EVTXBase(FormatText("Polecenie nr %D: %S", {i + 1, std::string(e.what())}));
    }
  }
  if (lines.empty()) return std::string();
  const std::string plain = CommandListText(lines);
  if (plain.size() > kCommandListMaxLength)
    throw EVTXBase(FormatText(
        "Lista poleceń zdalnych jest zbyt długa: zajmuje %D znaków, a mieści się najwyżej %D. "
        "Ustawień nie zapisano; usuń lub skróć niektóre polecenia.",
        {plain.size(), kCommandListMaxLength}));
  return EncryptCommandList(plain);
}

void ParseWorkerPages(const nlohmann::json& body, StationEdit& edit) {
  if (body.contains("worker")) edit.advanced = ParseAdvanced(body["worker"]);
  if (body.contains("commands")) edit.commands = ParseCommands(body["commands"]);
}

}  // namespace vtx
