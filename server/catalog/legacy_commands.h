// The server-side command list of older versions (the SETTINGS column Commands), turned once
// into the network resources to connect and the lines of the server script.
#pragma once

#include <string>
#include <string_view>

namespace vtx {

struct LegacyConversion {
  // Comma text of five fields per resource (local name, remote name, user, password, comment).
  std::string network_resources;
  std::string script;      // the template with the converted calls put in
  bool converted = false;  // at least one line was converted
};

// `old_list` is the stored (enciphered) list, `script_template` the event template of the
// script language; the calls of each group go right after the template's first line that
// names the group's event ("OnStart", "BeforeBackup", "AfterBackup"). A line needs its group
// word, a wait flag and a command, and any group but "AUTO" its parameters as well: an old
// command without parameters is skipped, as the older versions did.
LegacyConversion ConvertLegacyCommands(std::string_view old_list, std::string_view script_template);

}  // namespace vtx
