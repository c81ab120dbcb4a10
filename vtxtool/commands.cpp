/*
 * Keeps the table of commands, picks the one whose group word matches the first argument, and
 * splits a command's arguments into options and positional words. Registrars fill the table during
 * static initialisation, before main calls RunCommand or UsageText. A command then builds Options
 * from the words after its group, and bad input leaves as an exception.
 */
#include "vtxtool/commands.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace vtxtool {

// The table is a local static, built on first use, because registrars in different source files
// run in no fixed order and the first one must already find it.
std::vector<Command>& CommandTable() {
  static std::vector<Command> table;
  return table;
}

// Purely textual apart from the current folder: "/a/../b/" becomes "/b", and symbolic links are
// not resolved. A lone "/" is kept.
std::string AbsolutePath(const std::string& path) {
  std::string out = std::filesystem::absolute(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Needs at least one argument, as args[0] is read unchecked.
int RunCommand(const Args& args) {
  for (const auto& c : CommandTable()) {
    if (c.group == args[0]) return c.run(Args(args.begin() + 1, args.end()));
  }
  throw std::runtime_error("nieznane polecenie: " + args[0] + " (vtxtool help)");
}

std::string UsageText() {
  std::vector<std::string> lines;
  for (const auto& c : CommandTable()) lines.push_back("  vtxtool " + c.usage + "\n");
  std::sort(lines.begin(), lines.end());
  std::string out = "Polecenia:\n";
  for (const auto& l : lines) out += l;
  return out;
}

Options::Options(const Args& args, const std::vector<std::string>& with_value,
                 const std::vector<std::string>& flags) {
  auto known = [](const std::vector<std::string>& list, const std::string& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (known(with_value, a)) {
      if (i + 1 >= args.size()) throw std::runtime_error("brak wartości opcji " + a);
      // The next word is taken as the value whatever it looks like, even when it begins with "--".
      values_.emplace_back(a, args[++i]);
    } else if (known(flags, a)) {
      values_.emplace_back(a, "");
    } else if (a.size() > 2 && a.rfind("--", 0) == 0) {
      // Only words longer than "--" itself are refused; "--" alone and "-x" stay positional.
      throw std::runtime_error("nieznana opcja: " + a);
    } else {
      positional_.push_back(a);
    }
  }
}

// The last occurrence wins when an option is repeated; Values returns all of them in order.
std::optional<std::string> Options::Value(const std::string& name) const {
  std::optional<std::string> v;
  for (const auto& [k, val] : values_)
    if (k == name) v = val;
  return v;
}

std::vector<std::string> Options::Values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, val] : values_)
    if (k == name) out.push_back(val);
  return out;
}

bool Options::Has(const std::string& name) const {
  return Value(name).has_value();
}

}  // namespace vtxtool
