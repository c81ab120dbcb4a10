// The command table of vtxtool: each command file registers its group word, one line of help
// and the function that runs it; main.cpp looks the first argument up here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vtxtool {

using Args = std::vector<std::string>;

struct Command {
  std::string group;                    // "encipher", "archive", ...
  std::string usage;                    // one line of help
  std::function<int(const Args&)> run;  // gets the arguments after the group word
};

// Every command file adds its commands here through a static registrar.
std::vector<Command>& CommandTable();
struct Registrar {
  explicit Registrar(Command c) { CommandTable().push_back(std::move(c)); }
};

int RunCommand(const Args& args);
// The path made absolute and normal, without a trailing "/".
std::string AbsolutePath(const std::string& path);
std::string UsageText();

// "--name value" options of a command; the rest stays positional.
class Options {
 public:
  Options(const Args& args, const std::vector<std::string>& with_value,
          const std::vector<std::string>& flags = {});
  std::optional<std::string> Value(const std::string& name) const;
  std::vector<std::string> Values(const std::string& name) const;
  bool Has(const std::string& name) const;
  const Args& Positional() const { return positional_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  Args positional_;
};

}  // namespace vtxtool
