/*
 * Reads command-line switches, writes systemd unit files, drives systemctl and reports the
 * service's state to systemd. Each of Install, Uninstall, Start and Stop first makes sure that
 * systemd runs, then works on the file in the unit folder and passes its commands through the one
 * runner, whose non-zero answer becomes an EOSError with a message for the user. UnitText declares
 * the service as Type=notify, so the installed program has to call NotifyReady once it is up, or
 * systemd takes the start as failed. Installing needs the unit file in place before systemd is
 * told to reload, and removing needs it until the unit is disabled.
 */
#include "platform/systemd_unit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "platform/process.h"

namespace vtx::systemd {
namespace {

// Long enough for a stop that waits for a service to end its work (TimeoutStopSec).
constexpr int kSystemctlTimeoutMs = 3 * 3600 * 1000;

// Takes off one character at most: "-install" gives "install", but "--start" gives "-start", which
// matches no plain word.
std::string StripSwitchPrefix(std::string_view argument) {
  if (!argument.empty() && (argument.front() == '-' || argument.front() == '/'))
    argument.remove_prefix(1);
  return std::string(argument);
}

// Tells where HostName stops. Bytes from 127 up never end a name, so the parts of a UTF-8 letter
// stay together; the cast to unsigned char at the call keeps them in the range that ispunct
// accepts.
bool EndsHostName(unsigned char c) {
  if (c == ' ') return true;
  if (c == '&' || c == ',' || c == '-' || c == '.' || c == '_') return false;
  return c < 127 && std::ispunct(c);
}

constexpr std::string_view kHostNameKey = "HOSTNAME:";

// A variable that is set but empty counts as not set.
std::string EnvironmentOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

[[noreturn]] void RaiseUnitValue(std::string_view what) {
  throw EOSError(EINVAL, FormatText("niedozwolony znak w %S", {std::string(what)}));
}

// A value goes into the unit file on one line; a line break would start a new setting.
void RequirePlainLine(std::string_view value, std::string_view what) {
  // The unsigned type matters: with a signed char the bytes of Polish letters would be negative
  // and be refused as control characters. A tab is below 32 and is refused too.
  for (unsigned char c : value)
    if (c < 32 || c == 127) RaiseUnitValue(what);
}

// "%" starts a specifier in most settings; doubled it stands for itself.
std::string EscapeSpecifiers(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// A double-quoted word of a unit file. In ExecStart "$" also starts a variable.
std::string QuotedWord(std::string_view value, bool escape_dollar) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && escape_dollar) out += '$';
    out += c;
  }
  out += '"';
  return out;
}

// Refuses "=" among others, since UnitText joins name and value with it and a name such as "A=B"
// would move the border between the two.
bool ValidEnvironmentName(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_') return false;
  return true;
}

// Writes to a neighbouring file and renames it over the target, so a reader finds either the old
// text or the whole new one. The neighbour lies in the same folder because rename cannot cross
// file systems.
void WriteWholeFile(const std::string& path, const std::string& text) {
  std::string temporary = path + ".tmp";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw EOSError(errno, SystemErrorText(errno));
  // The mode given to open is cut by the umask and ignored for a leftover temporary file, so it is
  // set again here.
  bool written = ::fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (written && done < text.size()) {
    // A write may take only part of the text; the loop goes on from what was done and repeats a
    // call that a signal interrupted.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // Saved now, because close and unlink below may change errno. A later error is noted only when
  // no earlier one was, so the first cause is reported.
  int error = written ? 0 : errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    throw EOSError(error, SystemErrorText(error));
  }
}

// A systemctl that failed without printing anything still gives a reason, made from its exit code.
std::string OutputReason(int exit_code, const std::string& output) {
  std::string text = Trim(output);
  if (text.empty()) text = FormatText("systemctl zakończył pracę z kodem %D", {exit_code});
  return text;
}

}  // namespace

CommandSwitches::CommandSwitches(std::vector<std::string> arguments)
    : arguments_(std::move(arguments)) {}

CommandSwitches::CommandSwitches(int argc, const char* const* argv) {
  // Starts at 1 because argv[0] is the program's own name.
  for (int i = 1; i < argc; ++i) arguments_.emplace_back(argv[i]);
}

// Compares whole words: "xSERVICE" is not SERVICE.
bool CommandSwitches::Has(std::string_view word) const {
  for (const auto& argument : arguments_)
    if (SameTextNoCase(StripSwitchPrefix(argument), word)) return true;
  return false;
}

std::string CommandSwitches::FirstOf(std::initializer_list<std::string_view> words) const {
  for (auto word : words)
    if (Has(word)) return std::string(word);
  return {};
}

// Joins the arguments with blanks, which also end a host name, so HostName cannot run on into the
// next argument. Upper case lets the search find "hostname:" in any spelling.
std::string CommandSwitches::UpperLine() const {
  std::string line;
  for (const auto& argument : arguments_) {
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return UpperCase(line);
}

bool CommandSwitches::HasHostName() const {
  return UpperLine().find(kHostNameKey) != std::string::npos;
}

// Takes the first occurrence of the key: "-install HOSTNAME:srv1:80" gives "SRV1", as ":" ends the
// name. The result is empty both for a missing key and for an empty name; HasHostName tells these
// apart.
std::string CommandSwitches::HostName() const {
  std::string line = UpperLine();
  constexpr std::string_view kKey = kHostNameKey;
  size_t at = line.find(kKey);
  if (at == std::string::npos) return {};
  size_t start = at + kKey.size();
  size_t end = start;
  while (end < line.size() && !EndsHostName(static_cast<unsigned char>(line[end]))) ++end;
  return line.substr(start, end - start);
}

std::string UnitText(const ServiceUnit& unit) {
  // These values are checked before any text is built. The name and the description also go into
  // "#" lines, where a line break would turn the rest into a setting.
  RequirePlainLine(unit.display_name, "nazwie usługi");
  RequirePlainLine(unit.description, "opisie usługi");
  RequirePlainLine(unit.program, "ścieżce programu");
  std::string text;
  text += "# " + unit.display_name + "\n";
  if (!unit.description.empty()) text += "# " + unit.description + "\n";
  text += "[Unit]\n";
  text += "Description=" + EscapeSpecifiers(unit.display_name) + "\n";
  // Wants brings the target in and After sets the order; neither does the other's work.
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + QuotedWord(unit.program, true) + " -" + std::string(kServiceSwitch) + "\n";
  for (const auto& [name, value] : unit.environment) {
    if (!ValidEnvironmentName(name)) RaiseUnitValue("nazwie zmiennej środowiska");
    RequirePlainLine(value, "wartości zmiennej środowiska");
    // The quotes go around the whole assignment, so a value with blanks stays one variable. "$"
    // has no special meaning in Environment and is left single.
    text += "Environment=" + QuotedWord(name + "=" + value, false) + "\n";
  }
  text += FormatText("TimeoutStopSec=%D\n", {unit.timeout_stop_sec});
  // At a stop, the main process alone gets SIGTERM and can end its work in order; what remains of
  // the group is killed afterwards.
  text += "KillMode=mixed\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=10\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

SystemctlRunner RealSystemctl() {
  return [](const std::vector<std::string>& arguments, std::string& output) {
    std::string line = "systemctl";
    // The runner builds a command line for a shell, so each argument is quoted to stay one word.
    for (const auto& argument : arguments) line += " " + ShellQuote(argument);
    CapturedRun run = RunCaptured(line, kSystemctlTimeoutMs);
    output = run.output;
    // A timeout is turned into a non-zero code, so that Systemctl reports it as a failure.
    return run.timed_out ? ETIMEDOUT : run.exit_code;
  };
}

ServiceManager::ServiceManager(std::string unit_folder, std::string systemd_run_folder,
                               SystemctlRunner systemctl)
    : unit_folder_(std::move(unit_folder)),
      systemd_run_folder_(std::move(systemd_run_folder)),
      systemctl_(std::move(systemctl)) {}

ServiceManager ServiceManager::FromEnvironment() {
  return ServiceManager(EnvironmentOr("VTX_UNIT_FOLDER", kDefaultUnitFolder),
                        EnvironmentOr("VTX_SYSTEMD_FOLDER", kSystemdRunFolder));
}

bool ServiceManager::SystemdRunning() const {
  struct stat status {};
  // A plain file at this path does not count; it must be a folder.
  return ::stat(systemd_run_folder_.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string ServiceManager::UnitPath(std::string_view unit_name) const {
  return JoinPath({unit_folder_, unit_name});
}

void ServiceManager::RequireSystemd() const {
  if (SystemdRunning()) return;
  throw EOSError(ENOSYS,
                 FormatText("Nie można uzyskać dostępu do menadżera usług. Powód: %S",
                            {FormatText("systemd nie działa w tym systemie (brak folderu %S).",
                                        {systemd_run_folder_})}));
}

void ServiceManager::RequireUnitFile(std::string_view unit_name) const {
  struct stat status {};
  std::string path = UnitPath(unit_name);
  if (::stat(path.c_str(), &status) == 0) return;
  // Kept before the message is built, since that work may change errno.
  int error = errno;
  throw EOSError(error, FormatText("Nie można załadować usługi. Powód: %S",
                                   {FormatText("brak pliku jednostki %S", {path})}));
}

void ServiceManager::Systemctl(const std::vector<std::string>& arguments, std::string_view pattern,
                               std::string_view name) const {
  std::string output;
  int code = systemctl_(arguments, output);
  if (code == 0) return;
  std::string reason = OutputReason(code, output);
  // The pattern must fit the name: one %S for the reason when the name is empty, otherwise %S for
  // the name and then %S for the reason.
  std::string message = name.empty() ? FormatText(pattern, {reason})
                                     : FormatText(pattern, {std::string(name), reason});
  throw EOSError(code, message);
}

void ServiceManager::Install(const ServiceUnit& unit) {
  RequireSystemd();
  constexpr std::string_view kFailed = "Nie można zainstalować usługi %S. Powód: %S";
  try {
    WriteWholeFile(UnitPath(unit.unit_name), UnitText(unit));
  } catch (const EOSError& error) {
    // Keeps the error number and puts the cause into the same message that a failing systemctl
    // gives.
    throw EOSError(error.Error(), FormatText(kFailed, {unit.display_name, error.what()}));
  }
  // systemd learns of the new file by the reload, so this comes before enabling.
  Systemctl({"daemon-reload"}, kFailed, unit.display_name);
  Systemctl({"enable", unit.unit_name}, kFailed, unit.display_name);
}

void ServiceManager::Uninstall(std::string_view unit_name) {
  RequireSystemd();
  constexpr std::string_view kFailed = "Nie można usunąć usługi. Powód: %S";
  std::string path = UnitPath(unit_name);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return;
  // Disabling reads the [Install] section to find the links to remove, so the file must still be
  // there. A running instance is not stopped.
  Systemctl({"disable", std::string(unit_name)}, kFailed);
  // A file that has gone in the meantime is the wanted result, and the reload still follows.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw EOSError(errno, FormatText(kFailed, {SystemErrorText(errno)}));
  Systemctl({"daemon-reload"}, kFailed);
}

void ServiceManager::Start(std::string_view unit_name) {
  RequireSystemd();
  RequireUnitFile(unit_name);
  Systemctl({"start", std::string(unit_name)}, "Nie można uruchomić usługi. Powód: %S");
}

void ServiceManager::Stop(std::string_view unit_name) {
  RequireSystemd();
  RequireUnitFile(unit_name);
  Systemctl({"stop", std::string(unit_name)}, "Nie można zatrzymać usługi. Powód: %S");
}

// The 0 leaves NOTIFY_SOCKET in the environment, so later notifications still find systemd.
void NotifyReady() {
  ::sd_notify(0, "READY=1");
}

void NotifyStopping() {
  ::sd_notify(0, "STOPPING=1");
}

void NotifyStatus(const std::string& text) {
  std::string line = "STATUS=" + text;
  // sd_notify reads each line as a separate assignment, so a line break would cut the status
  // short.
  for (char& c : line)
    if (c == '\n') c = ' ';
  ::sd_notify(0, line.c_str());
}

}  // namespace vtx::systemd
