/*
 * Reads one line from standard input, hiding it if a person types it at a terminal. ReadSecretLine
 * prompts, holds an EchoOff for the length of the read and leaves the line itself to ReadLine.
 */
#include "platform/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace vtx {
namespace {

// The terminal's echo off while it lives; the earlier mode back when it goes.
class EchoOff {
 public:
  EchoOff() {
    // With no mode saved, active_ stays false and the destructor leaves the terminal alone.
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The Enter key still shows, so later output starts on a new line.
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

std::optional<std::string> ReadLine() {
  std::string line;
  // Tells an empty line (an empty string) from the end of the input (nullopt).
  bool any = false;
  for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool StandardInputIsTerminal() {
  return isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> ReadSecretLine(std::string_view prompt) {
  if (!StandardInputIsTerminal()) return ReadLine();
  std::fprintf(stderr, "%.*s", static_cast<int>(prompt.size()), prompt.data());
  std::fflush(stderr);
  EchoOff quiet;
  return ReadLine();
}

}  // namespace vtx
