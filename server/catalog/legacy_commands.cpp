#include "server/catalog/legacy_commands.h"

#include <array>
#include <vector>

#include "base/comma_text.h"
#include "base/strings.h"
#include "base/text_format.h"
#include "common/commands.h"

namespace vtx {
namespace {

struct ScriptGroup {
  std::string_view keyword;  // the group word of the command line
  std::string_view event;    // the script event that receives the calls
  std::string_view arguments;
  std::string lines;
};

// The fields of a resource record: local name, remote name, user, password, comment.
constexpr size_t kResourceFields = 5;
using ResourceFields = std::vector<std::string>;

// A text for a double-quoted script string. Line breaks and other control characters are
// escaped too: left as they are, they would end the string and break the whole script.
std::string EscapeForScript(std::string_view text) {
  std::string out;
  for (char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (code < 0x20 || code == 0x7f) {
      out += FormatText("\\x%.2x", {int{code}});
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> SplitAt(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// "x:=//srv/share;user;password": the drive (with its colon) before the first ":=", then the
// parts between semicolons. A resource has one field each, so nothing past the password is
// kept, as the mapping of the old command never used it either.
ResourceFields MapResource(std::string_view parameters) {
  ResourceFields fields;
  std::string_view rest = parameters;
  if (const size_t at = parameters.find(":="); at != std::string_view::npos) {
    fields.emplace_back(parameters.substr(0, at + 1));
    rest = parameters.substr(at + 2);
  }
  for (std::string& part : SplitAt(rest, ';')) fields.push_back(std::move(part));
  fields.resize(kResourceFields - 1);
  fields.emplace_back();  // no comment
  return fields;
}

// "f: site password /USER:name": the drive, the site, then the user (the word that carried
// "/USER:") and the password.
ResourceFields FtpResource(std::string_view parameters) {
  std::vector<std::string> words;
  for (std::string& word : SplitAt(parameters, ' '))
    if (!word.empty()) words.push_back(std::move(word));
  ResourceFields fields(kResourceFields);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string word = ReplaceNoCase(words[i], "/USER:", "");
    if (i < 2)
      fields[i] = std::move(word);
    else if (word.size() != words[i].size())
      fields[2] = std::move(word);
    else if (fields[3].empty())
      fields[3] = std::move(word);
  }
  return fields;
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

LegacyConversion ConvertLegacyCommands(std::string_view old_list,
                                       std::string_view script_template) {
  std::array<ScriptGroup, 3> groups{{
      {kGroupOnStart, "OnStart", "", {}},
      {kGroupBeforeBackup, "BeforeBackup", " + Comp + \" \" + Task + \" \" + File", {}},
      {kGroupAfterBackup,
       "AfterBackup",
       " + Comp + \" \" + Task + \" \" + File + \" \" + Error",
       {}},
  }};
  LegacyConversion result;
  ResourceFields resources;
  for (const std::string& line : OldLines(old_list)) {
    std::vector<std::string> items = ReadCommaText(line);
    if (items.size() < 3 || (items[0] != kGroupAuto && items.size() < 4)) continue;
    std::optional<bool> wait = ReadCommandFlag(items[1]);
    if (!wait) continue;
    const std::string parameters = items.size() > 3 ? items[3] : std::string();
    if (items[0] == kGroupAuto) {
      // A mapping without parameters names no resource.
      if (Trim(parameters).empty()) continue;
      ResourceFields resource;
      if (SameTextNoCase(items[2], kCommandMap))
        resource = MapResource(parameters);
      else if (SameTextNoCase(items[2], kCommandFtpUse))
        resource = FtpResource(parameters);
      else
        continue;
      resources.insert(resources.end(), resource.begin(), resource.end());
      result.converted = true;
      continue;
    }
    for (ScriptGroup& group : groups) {
      if (items[0] != group.keyword) continue;
      group.lines += ScriptCall(items[2], parameters, *wait, group.arguments);
      result.converted = true;
    }
  }
  // Written as one comma text, so that a path with a blank or a comma stays one field.
  result.network_resources = resources.empty() ? std::string() : WriteCommaText(resources);
  result.script = InsertIntoTemplate(script_template, groups);
  return result;
}

}  // namespace vtx
