#include "common/commands.h"

#include <charconv>

#include "common/comma_text.h"
#include "common/errors.h"
#include "common/settings_cipher.h"
#include "common/strings.h"

namespace vtx {
namespace {

constexpr size_t kSelectedLineMaxLength = 999;

bool StartsWith(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

std::optional<double> ReadNumber(std::string_view field) {
  double value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string DecryptCommandList(std::string_view enciphered) {
  return EncryptSettingText(enciphered, kKeyNone, false);
}

std::string EncryptCommandList(std::string_view plain) {
  std::string enciphered =
      EncryptSettingText(plain.substr(0, kCommandListMaxLength), kKeyNone, true);
  if (enciphered.size() > kCommandListMaxLength)
    throw EVTXIvalidArgument("Lista poleceń stacji jest zbyt długa.");
  return enciphered;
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
    selected.push_back(line.substr(group.size(), kSelectedLineMaxLength));
  }
  return selected;
}

std::optional<bool> ReadCommandFlag(std::string_view field) {
  if (SameTextNoCase(field, "TRUE")) return true;
  if (SameTextNoCase(field, "FALSE")) return false;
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
  if (fields.size() > 2) call.parameters = fields[2];
  return call;
}

std::string CommandLineText(const CommandCall& call, std::string_view task_name) {
  std::string line = "\"" + call.program + "\"";
  if (call.parameters) line += " " + *call.parameters;
  return ReplaceNoCase(line, kTaskNamePlaceholder, task_name);
}

std::string ReplaceNoCase(std::string_view text, std::string_view placeholder,
                          std::string_view replacement) {
  if (placeholder.empty()) return std::string(text);
  std::string upper_text = UpperCase(text);
  std::string upper_placeholder = UpperCase(placeholder);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t found = upper_text.find(upper_placeholder, pos);
    if (found == std::string::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append(replacement);
    pos = found + placeholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vtx
