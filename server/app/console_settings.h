// The console's settings in VTXServer.ini, section [Console]: where it listens, where its
// pages lie, the administrator password's hash and the optional TLS certificate.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ini_file.h"

namespace vtx {

inline constexpr char kConsoleSection[] = "Console";
inline constexpr char kDefaultConsoleAddress[] = "127.0.0.1";
inline constexpr uint16_t kDefaultConsolePort = 4532;

struct ConsoleSettings {
  bool enabled = true;  // Enabled=0 turns the console off
  std::string address = kDefaultConsoleAddress;
  uint16_t port = kDefaultConsolePort;  // 0: any free port (tests)
  std::string web_root;                 // empty: the folder "web" beside the program
  std::string certificate;              // PEM files; both set: the console speaks TLS only
  std::string key;
};

ConsoleSettings ReadConsoleSettings(const IniFile& ini);

// The stored hash (HashConsolePassword), empty while no password is set. Read anew for every
// sign-in, so that a password set while the server runs counts at once.
std::string ReadConsolePasswordHash(const IniFile& ini);
void WriteConsolePasswordHash(IniFile& ini, const std::string& hash);

}  // namespace vtx
