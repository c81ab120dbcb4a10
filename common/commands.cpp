/*
 * Converts station commands between structures, encoded lines, one comma text and its enciphered
 * form in a fixed area. Writing goes from EncodeCommand through CommandListText and
 * EncryptCommandList to the area; reading runs the same steps backwards. Comma text is nested: a
 * line is itself comma text and becomes one item of the list, so quoting is applied twice and
 * undone twice, first by CommandListLines, then by a line reader. A run takes a separate path, in
 * which SelectCommandGroup strips the group word and ReadGroupCommand parses the rest more
 * leniently than DecodeCommand does.
 */
#include "common/commands.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/comma_text.h"
#include "base/errors.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/settings_cipher.h"

namespace vtx {
namespace {

constexpr size_t kSelectedLineMaxLength = 999;

bool StartsWith(std::string_view text, std::string_view head) {
  // A text shorter than the head compares unequal, as substr clamps the length.
  return text.substr(0, head.size()) == head;
}

std::optional<double> ReadNumber(std::string_view field) {
  double value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The number must fill the field: "1x" stops at the x and gives nothing, and so does an empty
  // field.
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

struct WhenWord {
  uint8_t when;
  std::string_view word;
};
// Read in both directions, so a moment added here can be encoded and decoded alike.
constexpr std::array<WhenWord, 4> kWhenWords{{{cwOnStart, kGroupOnStart},
                                              {cwBeforeBackup, kGroupBeforeBackup},
                                              {cwAfterBackup, kGroupAfterBackup},
                                              {cwAuto, kGroupAuto}}};

std::optional<std::string_view> WordOfWhen(uint8_t when) {
  for (const auto& w : kWhenWords)
    if (w.when == when) return w.word;
  return std::nullopt;
}

std::optional<uint8_t> WhenOfWord(std::string_view word) {
  for (const auto& w : kWhenWords)
    if (w.word == word) return w.when;
  return std::nullopt;
}

// An item of an encoded line. A comma is quoted too, as the line is read as comma text and an
// unquoted comma would cut the item short.
std::string EncodedItem(const std::string& item) {
  return item.empty() ? std::string() : WriteCommaText({item});
}

[[noreturn]] void RefuseEncoding(const std::string& reason) {
  throw EVTXIvalidArgument(FormatText("Nie można zakodować polecenia. %S", {reason}));
}

[[noreturn]] void RefuseDecoding(const std::string& reason) {
  throw EParseError(FormatText("Nie można zdekodować polecenia. %S", {reason}));
}

std::string ItemOrEmpty(const std::vector<std::string>& items, size_t index) {
  // A missing item reads as empty, so a short line such as "ONSTART" fails at the wait flag with
  // an ordinary parse error instead of reading past the end.
  return index < items.size() ? items[index] : std::string();
}

}  // namespace

std::string EncodeCommand(const TCommand& command) {
  std::optional<std::string_view> word = WordOfWhen(command.when);
  if (!word)
    RefuseEncoding(FormatText("Nieznana wartość parametru Kiedy: %D", {int{command.when}}));
  if (command.command.empty()) RefuseEncoding("Brak nazwy polecenia.");
  return std::string(*word) + " " + (command.wait ? "TRUE" : "FALSE") + " " +
         EncodedItem(command.command) + " " + EncodedItem(command.parameters);
}

TCommand DecodeCommand(std::string_view line) {
  std::vector<std::string> items = ReadCommaText(line);
  const std::string word = ItemOrEmpty(items, 0);
  std::optional<uint8_t> when = WhenOfWord(word);
  if (!when) RefuseDecoding(FormatText("Nieznany format czasu uruchomienia: %S", {word}));
  const std::string wait = ItemOrEmpty(items, 1);
  // Exact case here, while ReadCommandFlag also takes "true" and numbers.
  if (wait != "TRUE" && wait != "FALSE")
    RefuseDecoding(FormatText("Nieznany format parametru Oczekiwanie: %S", {wait}));
  TCommand command;
  command.when = *when;
  command.wait = wait == "TRUE";
  command.command = ItemOrEmpty(items, 2);
  command.parameters = ItemOrEmpty(items, 3);
  return command;
}

std::string DecryptCommandList(std::string_view enciphered) {
  std::vector<std::string> fields = ReadCommaText(enciphered);
  if (fields.empty()) return {};
  // The false flag selects deciphering; further comma fields are ignored.
  return EncryptSettingText(fields.front(), kKeyNone, false);
}

std::string EncryptCommandList(std::string_view plain) {
  std::string enciphered =
      EncryptSettingText(plain.substr(0, kCommandListMaxLength), kKeyNone, true);
  // Measured after enciphering, which lengthens the text: 12288 plain bytes become 16384
  // characters, one above the limit of 16383.
  if (enciphered.size() > kCommandListMaxLength)
    throw EVTXIvalidArgument(FormatText(
        "Lista poleceń jest zbyt długa: po zaszyfrowaniu zajmuje %D znaków, a mieści się "
        "najwyżej %D. Usuń lub skróć niektóre polecenia.",
        {enciphered.size(), kCommandListMaxLength}));
  return enciphered;
}

std::string EncodeCommandList(const std::vector<std::string>& lines) {
  return EncryptCommandList(CommandListText(lines));
}

std::vector<std::string> DecodeCommandList(std::string_view enciphered) {
  return CommandListLines(DecryptCommandList(enciphered));
}

std::vector<uint8_t> CommandListArea(const std::vector<std::string>& lines) {
  const std::string text = EncodeCommandList(lines);
  // EncodeCommandList gives at most 16383 characters, so at least the last of the 16384 zeros
  // survives as the terminator that CommandListAreaLines looks for.
  std::vector<uint8_t> area(kCommandListAreaSize, 0);
  std::copy(text.begin(), text.end(), area.begin());
  return area;
}

std::vector<std::string> CommandListAreaLines(std::span<const uint8_t> area) {
  // An area without its terminating zero holds no text, as the settings block reads it.
  const auto end = std::find(area.begin(), area.end(), uint8_t{0});
  if (end == area.end()) return {};
  return DecodeCommandList(std::string_view(reinterpret_cast<const char*>(area.data()),
                                            static_cast<size_t>(end - area.begin())));
}

std::vector<std::string> CommandListLines(std::string_view plain) {
  return ReadCommaText(plain);
}

std::string CommandListText(const std::vector<std::string>& lines) {
  return WriteCommaText(lines);
}

std::vector<std::string> SelectCommandGroup(std::string_view group, std::string_view plain) {
  std::vector<std::string> selected;
  for (const auto& line : CommandListLines(plain)) {
    if (!StartsWith(line, group)) continue;
    // The blank after the group word is kept and counts towards the 999 characters;
    // ReadGroupCommand reads past it.
    selected.push_back(line.substr(group.size(), kSelectedLineMaxLength));
  }
  return selected;
}

std::optional<bool> ReadCommandFlag(std::string_view field) {
  if (SameTextNoCase(field, "TRUE")) return true;
  if (SameTextNoCase(field, "FALSE")) return false;
  // The words are tried first; a fraction counts too, so "0.5" is true.
  if (auto number = ReadNumber(field)) return *number != 0;
  return std::nullopt;
}

std::optional<CommandCall> ReadGroupCommand(std::string_view selected) {
  std::vector<std::string> fields = ReadCommaText(selected);
  if (fields.size() < 2) return std::nullopt;
  std::optional<bool> wait = ReadCommandFlag(fields[0]);
  if (!wait) return std::nullopt;
  CommandCall call;
  call.wait = *wait;
  call.program = fields[1];
  // Left unset when absent, so that CommandLineText adds no trailing blank.
  if (fields.size() > 2) call.parameters = fields[2];
  return call;
}

std::string CommandLineText(const CommandCall& call, std::string_view task_name) {
  std::string line = "\"" + call.program + "\"";
  if (call.parameters) line += " " + *call.parameters;
  // The whole line is searched, so a placeholder in the program name is filled as well.
  return ReplaceNoCase(line, kTaskNamePlaceholder, task_name);
}

std::string ReplaceNoCase(std::string_view text, std::string_view placeholder,
                          std::string_view replacement) {
  // An empty placeholder would be found at the same position forever.
  if (placeholder.empty()) return std::string(text);
  // Matches are sought in upper-case copies but cut from the original text, so UpperCase must keep
  // the byte positions.
  std::string upper_text = UpperCase(text);
  std::string upper_placeholder = UpperCase(placeholder);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t found = upper_text.find(upper_placeholder, pos);
    if (found == std::string::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append(replacement);
    // Continues behind the placeholder in the source, so a replacement that itself holds the
    // placeholder is not expanded again.
    pos = found + placeholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vtx
