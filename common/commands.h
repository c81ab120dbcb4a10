// Station command lists. The server keeps for every station a list of encoded command lines
// ("ONSTART TRUE CMD \"/C dir\"": group, wait flag, program, parameters) and sends it, as the
// comma text of the lines enciphered under "NONE", in the settings block. The worker picks the
// lines of one group and runs them. This file is the one place that reads and writes that text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

// The command groups, named by the moment at which their commands run.
inline constexpr char kGroupOnStart[] = "ONSTART";
inline constexpr char kGroupBeforeBackup[] = "BEFOREBACKUP";
inline constexpr char kGroupAfterBackup[] = "AFTERBACKUP";
inline constexpr char kGroupAuto[] = "AUTO";

// Built-in program words.
inline constexpr char kCommandMap[] = "MAP";
inline constexpr char kCommandFtpUse[] = "FTPUSE";
inline constexpr char kCommandShell[] = "CMD";

// The task name that stands in for "%TASKNAME%" when no backup job runs.
inline constexpr char kUnknownTaskName[] = "NIEZNANE";
inline constexpr char kTaskNamePlaceholder[] = "%TASKNAME%";

// The framing of a remote command's output, as the server's command window shows it.
inline constexpr char kOutputCommandHead[] = "> > > Wykonywanie polecenia:\r\n";
inline constexpr char kOutputCommandTail[] = "\r\n\r\n< < < Polecenie wykonane. ";
inline constexpr char kOutputMapHead[] = "> > > Mapowanie:\r\n";
inline constexpr char kOutputMapTail[] = "\r\n\r\n< < < Mapowanie zakończone pomyślnie. ";

// The moment a command runs at.
enum CommandWhen : uint8_t {
  cwOnStart = 0,
  cwBeforeBackup = 1,
  cwAfterBackup = 2,
  cwAuto = 255,  // drive mappings, made whenever one is needed
};

// One command line of a station's list.
struct TCommand {
  std::string command;  // a program, or one of the words MAP, FTPUSE, CMD
  std::string parameters;
  bool wait = false;
  uint8_t when = cwOnStart;

  bool operator==(const TCommand&) const = default;
};

// "ONSTART TRUE CMD \"/C dir\"": the moment's word, the wait flag, the command and the
// parameters, one blank apart; an item with a blank, a control character, a comma or a double
// quote in double quotes, an empty item as nothing. Raises EVTXIvalidArgument
// "Nie można zakodować polecenia. ..." for an unknown moment or an empty command.
std::string EncodeCommand(const TCommand& command);

// Reads a line as comma text. Raises EParseError "Nie można zdekodować polecenia. ..." when
// the first item is not a moment's word (exact case) or the second neither "TRUE" nor "FALSE".
TCommand DecodeCommand(std::string_view line);

// The settings block's area for the list: at most this many bytes with the terminating zero.
inline constexpr size_t kCommandListAreaSize = 16384;
// At most this many characters of the list's plain text are kept.
inline constexpr size_t kCommandListMaxLength = kCommandListAreaSize - 1;

// The plain comma text of an enciphered list (the COMMANDS text of the settings block, or the
// worker's stored copy): the text up to its first zero byte, read as comma text, deciphered
// under "NONE". A text that cannot be deciphered gives the empty text.
std::string DecryptCommandList(std::string_view enciphered);

// The enciphered form of a plain comma text, cut to kCommandListMaxLength characters first.
// A list whose enciphered form would not fit the area is refused with EVTXIvalidArgument: it
// is never cut, as a cut cipher text reads back as nonsense.
std::string EncryptCommandList(std::string_view plain);

// Encoded lines to the enciphered list text and back (the catalog's and the block's form).
std::string EncodeCommandList(const std::vector<std::string>& lines);
std::vector<std::string> DecodeCommandList(std::string_view enciphered);

// Encoded lines to the zero-filled area of the settings block and back.
std::vector<uint8_t> CommandListArea(const std::vector<std::string>& lines);
std::vector<std::string> CommandListAreaLines(std::span<const uint8_t> area);

// The encoded lines of a plain list, and the plain list of lines.
std::vector<std::string> CommandListLines(std::string_view plain);
std::string CommandListText(const std::vector<std::string>& lines);

// The lines of the plain list that begin with `group` (compared with case), each without the
// group word and cut to 999 characters, so that each begins with the blank after the word.
std::vector<std::string> SelectCommandGroup(std::string_view group, std::string_view plain);

// A wait flag: "TRUE" or "FALSE" in any case, or a whole number (0 is false).
std::optional<bool> ReadCommandFlag(std::string_view field);

// One command of a group as the worker runs it.
struct CommandCall {
  bool wait = false;
  std::string program;
  std::optional<std::string> parameters;

  bool operator==(const CommandCall&) const = default;
};

// Reads a line selected from a group (the wait flag, the program and the optional parameters).
// Nothing when it has fewer than two fields or the first is not a wait flag.
std::optional<CommandCall> ReadGroupCommand(std::string_view selected);

// The command line as it is reported: the program in double quotes, then a blank and the
// parameters when there are any; every "%TASKNAME%" (any case) becomes `task_name`.
std::string CommandLineText(const CommandCall& call, std::string_view task_name);

// Replaces every `placeholder` in `text`, compared without regard to case.
std::string ReplaceNoCase(std::string_view text, std::string_view placeholder,
                          std::string_view replacement);

}  // namespace vtx
