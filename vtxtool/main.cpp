// vtxtool: the administrator's offline tool. Each command lives in its own file and registers
// itself in the command table below.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/version.h"
#include "vtxtool/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    std::printf("vtxtool %s\n%s", vtx::OwnVersion().c_str(), vtxtool::UsageText().c_str());
    return args.empty() ? 2 : 0;
  }
  try {
    return vtxtool::RunCommand(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vtxtool: %s\n", e.what());
    return 1;
  }
}
