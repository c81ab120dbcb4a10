#include "server/catalog/legacy_commands.h"

#include <array>
#include <vector>

#include "common/comma_text.h"
#include "common/commands.h"
#include "common/strings.h"
#include "common/text_format.h"

namespace vtx {
namespace {

struct ScriptGroup {
  std::string_view keyword;  // the group word of the command line
  std::string_view event;    // the script event that receives the calls
  std::string_view arguments;
  std::string lines;
};

std::string ReplaceAll(std::string text, std::string_view what, std::string_view with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

std::string EscapeForScript(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string MapResource(std::string_view parameters) {
  std::string text(parameters);
  const size_t at = text.find(":=");
  if (at != std::string::npos) text.replace(at, 2, ":,");
  return ReplaceAll(text, ";", ",");
}

std::string FtpResource(std::string_view parameters) {
  std::string text = ReplaceAll(std::string(parameters), "/USER:", "");
  text = ReplaceAll(text, " ", ",");
  std::vector<std::string> fields = ReadCommaText(text);
  if (fields.size() != 4) return text;
  std::swap(fields[2], fields[3]);
  fields.emplace_back();
  return WriteCommaText(fields);
}

std::string ScriptCall(const std::string& command, const std::string& parameters, bool wait,
                       std::string_view arguments) {
  const std::string program =
      command.find(' ') != std::string::npos ? "\"" + command + "\"" : command;
  return FormatText("  SScript.Run(\"%S\" %S, %D);",
                    {EscapeForScript(program + " " + parameters), arguments, wait ? 1 : 0}) +
         "\r\n";
}

std::vector<std::string> OldLines(std::string_view old_list) {
  std::string_view area = old_list.substr(0, old_list.find('\0'));
  std::vector<std::string> fields = ReadCommaText(area);
  if (fields.empty()) return {};
  return CommandListLines(DecryptCommandList(fields.front()));
}

std::string InsertIntoTemplate(std::string_view script_template,
                               std::array<ScriptGroup, 3>& groups) {
  std::string out;
  std::vector<bool> placed(groups.size(), false);
  size_t start = 0;
  while (start < script_template.size()) {
    size_t end = script_template.find('\n', start);
    end = end == std::string_view::npos ? script_template.size() : end + 1;
    std::string line(script_template.substr(start, end - start));
    out += line;
    for (size_t g = 0; g < groups.size(); ++g) {
      if (placed[g] || line.find(groups[g].event) == std::string::npos) continue;
      placed[g] = true;
      if (groups[g].lines.empty()) continue;
      if (out.back() != '\n') out += "\r\n";
      out += groups[g].lines;
    }
    start = end;
  }
  return out;
}

}  // namespace

TLegacyConversion ConvertLegacyCommands(std::string_view old_list,
                                        std::string_view script_template) {
  std::array<ScriptGroup, 3> groups{{
      {kGroupOnStart, "OnStart", "", {}},
      {kGroupBeforeBackup, "BeforeBackup", " + Comp + \" \" + Task + \" \" + File", {}},
      {kGroupAfterBackup,
       "AfterBackup",
       " + Comp + \" \" + Task + \" \" + File + \" \" + Error",
       {}},
  }};
  TLegacyConversion result;
  for (const std::string& line : OldLines(old_list)) {
    std::vector<std::string> items = ReadCommaText(line);
    if (items.size() < 3 || (items[0] != kGroupAuto && items.size() < 4)) continue;
    std::optional<bool> wait = ReadCommandFlag(items[1]);
    if (!wait) continue;
    const std::string parameters = items.size() > 3 ? items[3] : std::string();
    if (items[0] == kGroupAuto) {
      std::string resource;
      if (SameTextNoCase(items[2], kCommandMap))
        resource = MapResource(parameters);
      else if (SameTextNoCase(items[2], kCommandFtpUse))
        resource = FtpResource(parameters);
      else
        continue;
      if (!result.network_resources.empty()) result.network_resources += ",";
      result.network_resources += resource;
      result.converted = true;
      continue;
    }
    for (ScriptGroup& group : groups) {
      if (items[0] != group.keyword) continue;
      group.lines += ScriptCall(items[2], parameters, *wait, group.arguments);
      result.converted = true;
    }
  }
  result.script = InsertIntoTemplate(script_template, groups);
  return result;
}

}  // namespace vtx
