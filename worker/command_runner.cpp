/*
 * Runs the commands of a group, mounts drives and runs a single command from the server, sending
 * progress and results to a CommandSink. RunGroup and MapDrives select one group from plain
 * command text, while RemoteCommand first deciphers its line and hands the fields to RunRemote.
 * MapDrives adds new entries to the mapping list and passes the pending ones to MapOne, which
 * marks an entry only after a successful mount.
 */
#include "worker/command_runner.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/comma_text.h"
#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/packets/packet_kinds.h"

namespace vtx::worker {
namespace {

constexpr size_t kMappingMaxLength = 999;
constexpr char kMapFailedText[] = "Nie można zmapować zasobu. %S.";
constexpr char kMapNoRightsText[] =
    "Nie można zmapować zasobu. %S. Zmień konto logowania dla usługi VTX Worker na konto "
    "posiadające prawa dostępu do sieci.";

bool IsWord(std::string_view text, std::string_view word) {
  return SameTextNoCase(Trim(text), word);
}

// The search resumes where the last match was cut, so text that closes up there can match again:
// four blanks lose both pairs, three blanks keep one.
std::string RemoveAll(std::string text, std::string_view what) {
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) text.erase(at, what.size());
  return text;
}

std::string WithoutSurroundingQuotes(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return text;
}

// Waits up to `ms`; false when a stop was requested.
bool Pause(std::stop_token stop, int ms) {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock guard(lock);
  return !wake.wait_for(guard, stop, std::chrono::milliseconds(ms), [] { return false; });
}

// Needs at least three fields, which RunRemote checks first. Field 0 is not read, and anything
// after field 3 is dropped.
CommandCall CallFromFields(const std::vector<std::string>& fields, bool wait) {
  CommandCall call;
  call.wait = wait;
  call.program = fields[2];
  if (fields.size() > 3) call.parameters = fields[3];
  return call;
}

}  // namespace

std::string CleanOutput(std::string_view output) {
  std::string text = Trim(output);
  text = RemoveAll(text, "  ");
  for (std::string_view c : {"\t", "\r", "\n"}) text = RemoveAll(text, c);
  return text.empty() ? text : " - " + text;
}

// The mounter, mapping list and sink are kept by reference and must outlive the runner. A default
// stop token never reports a stop.
CommandRunner::CommandRunner(Mounter& mounter, MappingList& mappings, CommandSink& sink,
                             std::stop_token stop, CommandTimeouts timeouts)
    : mounter_(mounter),
      mappings_(mappings),
      sink_(sink),
      stop_(std::move(stop)),
      timeouts_(timeouts) {}

void CommandRunner::RunGroup(std::string_view group, std::string_view command_text,
                             std::string_view task_name) {
  for (const auto& selected : SelectCommandGroup(group, command_text)) {
    if (stop_.stop_requested()) return;
    std::optional<CommandCall> call = ReadGroupCommand(selected);
    if (!call) continue;
    // Filled before the try so that the catch can name the command even when ReportedLine throws.
    std::string line = CommandLineText(*call, task_name);
    try {
      line = ReportedLine(*call, task_name);
      CommandOutcome outcome =
          ExecuteCommand(mounter_, *call, task_name, call->wait ? timeouts_.group_ms : -1, stop_);
      sink_.Message(outcome.failed ? kLevelWarning : kLevelInformation,
                    "Wykonano polecenie: " + line + CleanOutput(outcome.output));
    } catch (const std::exception& error) {
      sink_.Message(kLevelWarning, "Błąd wykonania polecenia: " + line + " - " + error.what());
    }
  }
}

void CommandRunner::MapDrives(std::string_view command_text) {
  std::vector<std::string> wanted;
  for (const auto& selected : SelectCommandGroup(kGroupAuto, command_text)) {
    if (size_t map = selected.find(kCommandMap); map != std::string::npos) {
      // The 4 skips "MAP" and the blank after it, so MAP X:=//srv/d is kept as X:=//srv/d.
      wanted.push_back(WithoutSurroundingQuotes(selected.substr(map + 4, kMappingMaxLength)));
    } else if (size_t ftp = selected.find(kCommandFtpUse); ftp != std::string::npos) {
      // The keyword stays in front because MapOne tells the two kinds apart by it. It also keeps
      // the inner quotes from being stripped, so ReadCommaText later reads the whole parameter as
      // one field.
      wanted.push_back(WithoutSurroundingQuotes(selected.substr(ftp, kMappingMaxLength)));
    }
  }
  mappings_.AddNew(wanted);
  for (const auto& entry : mappings_.Pending()) {
    if (stop_.stop_requested()) return;
    MapOne(entry);
  }
}

void CommandRunner::MapOne(const std::string& entry) {
  MountResult result;
  if (entry.rfind(kCommandFtpUse, 0) == 0) {
    // "FTPUSE \"X: site password /USER:name\"": the drive's parameters are the second field.
    std::vector<std::string> fields = ReadCommaText(entry);
    FtpDrive ftp = ParseFtpUseParameter(fields.size() > 1 ? fields[1] : "");
    sink_.Message(kLevelInformation, "Mapowanie: " + ftp.drive + "->" + ftp.site);
    result = mounter_.MapFtp(ftp);
  } else {
    MapParameter map = ParseMapParameter(entry);
    sink_.Message(kLevelInformation, "Mapowanie: " + map.drive + "->" + map.remote);
    result = mounter_.MapDrive(map.drive, map.remote, map.user, map.password);
  }
  // A failed entry is left unmarked, so the next MapDrives tries it again.
  if (result.code != 0) {
    sink_.Message(kLevelWarning, "Nie można zmapować zasobu (" + std::to_string(result.code) +
                                     "). " + result.text);
    return;
  }
  mappings_.MarkMapped(entry);
}

void CommandRunner::RemoteCommand(std::string_view enciphered, std::string_view task_name) {
  if (!Pause(stop_, timeouts_.remote_delay_ms)) return;
  try {
    // Deciphering and splitting happen inside the try, so an unreadable line ends as output for
    // the command window like other failures, not as an exception to the caller.
    RunRemote(ReadCommaText(DecryptCommandList(enciphered)), task_name);
  } catch (const std::exception& error) {
    sink_.Output(error.what());
  }
}

void CommandRunner::RunRemote(const std::vector<std::string>& fields, std::string_view task_name) {
  // The fields are group, wait flag, program and parameters; the group is not looked at here. The
  // checks come before the first output, so a bad line sends only its error text.
  if (fields.size() < 3) throw EVTXIvalidArgument("Nieprawidłowa liczba parametrów");
  std::optional<bool> wait = ReadCommandFlag(fields[1]);
  if (!wait) throw EVTXIvalidArgument("Parametr OCZEKIWANIE nie jest poprawny");
  if (IsWord(fields[2], kCommandMap)) {
    if (fields.size() < 4) throw EVTXIvalidArgument("Nieprawidłowa liczba parametrów");
    MapParameter map = ParseMapParameter(fields[3]);
    sink_.Output(std::string(kOutputMapHead) + map.drive + "->" + map.remote + "\r\n\r\n");
    // The mount is not entered in mappings_, so MapDrives does not learn of it.
    MountResult result = mounter_.MapDrive(map.drive, map.remote, map.user, map.password);
    // The heading is already out here; the exception makes RemoteCommand send the error text in
    // place of the closing line.
    if (result.code != 0)
      throw EOSError(
          result.code,
          FormatText(result.code == EPERM ? kMapNoRightsText : kMapFailedText, {result.text}));
    sink_.Output(kOutputMapTail);
    return;
  }
  CommandCall call = CallFromFields(fields, *wait);
  sink_.Output(std::string(kOutputCommandHead) + ReportedLine(call, task_name) + "\r\n\r\n");
  CommandOutcome outcome =
      ExecuteCommand(mounter_, call, task_name, *wait ? timeouts_.remote_ms : -1, stop_);
  if (!outcome.output.empty()) sink_.Output(outcome.output);
  sink_.Output(kOutputCommandTail);
}

}  // namespace vtx::worker
