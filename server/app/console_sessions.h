// Who is signed in to the console, and who has to wait before trying a password again. Both
// are kept in memory only: a restart of the server signs everybody out.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vtx {

using ConsoleClock = std::chrono::steady_clock;

struct ConsoleSession {
  std::string token;  // the cookie's value
  std::string csrf;   // what every state-changing request must carry in its header
};

class ConsoleSessions {
 public:
  static constexpr std::chrono::minutes kIdleLimit{30};
  static constexpr size_t kMaxSessions = 64;

  // A new session; the one used longest ago goes when there are too many.
  ConsoleSession Open(ConsoleClock::time_point now = ConsoleClock::now());
  // The session of that token while it is in use; each find keeps it alive.
  std::optional<ConsoleSession> Find(const std::string& token,
                                     ConsoleClock::time_point now = ConsoleClock::now());
  // Whether the session is still open, without counting this as a use of it (an open page
  // that only listens keeps nobody signed in).
  bool Alive(const std::string& token, ConsoleClock::time_point now = ConsoleClock::now());
  void Close(const std::string& token);
  // Every session but the one of `kept` (a changed password ends what the old one opened).
  void CloseAllBut(const std::string& kept);

 private:
  struct Entry {
    std::string csrf;
    ConsoleClock::time_point last_use;
  };
  std::mutex lock_;
  std::map<std::string, Entry> sessions_;
};

// Wrong passwords from one address: after kAllowedFailures in a row that address waits
// kPause before any password of it is even looked at; every further failure starts the pause
// again.
class SignInGuard {
 public:
  static constexpr int kAllowedFailures = 5;
  static constexpr std::chrono::seconds kPause{60};
  static constexpr size_t kMaxAddresses = 4096;

  // The seconds still to wait, or 0 when a password may be tried now.
  int64_t SecondsToWait(const std::string& address,
                        ConsoleClock::time_point now = ConsoleClock::now());
  void Failed(const std::string& address, ConsoleClock::time_point now = ConsoleClock::now());
  void Succeeded(const std::string& address);

 private:
  struct Record {
    int failures = 0;
    ConsoleClock::time_point locked_until{};
  };
  std::mutex lock_;
  std::map<std::string, Record> records_;
};

}  // namespace vtx
