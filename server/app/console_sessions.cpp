#include "server/app/console_sessions.h"

#include <algorithm>

#include "server/app/console_password.h"

namespace vtx {

ConsoleSession ConsoleSessions::Open(ConsoleClock::time_point now) {
  ConsoleSession session{RandomToken(), RandomToken()};
  std::lock_guard guard(lock_);
  std::erase_if(sessions_,
                [now](const auto& item) { return now - item.second.last_use > kIdleLimit; });
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.last_use < b.second.last_use; });
    sessions_.erase(oldest);
  }
  sessions_[session.token] = {session.csrf, now};
  return session;
}

std::optional<ConsoleSession> ConsoleSessions::Find(const std::string& token,
                                                    ConsoleClock::time_point now) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(token);
  if (found == sessions_.end()) return std::nullopt;
  if (now - found->second.last_use > kIdleLimit) {
    sessions_.erase(found);
    return std::nullopt;
  }
  found->second.last_use = now;
  return ConsoleSession{found->first, found->second.csrf};
}

bool ConsoleSessions::Alive(const std::string& token, ConsoleClock::time_point now) {
  std::lock_guard guard(lock_);
  auto found = sessions_.find(token);
  return found != sessions_.end() && now - found->second.last_use <= kIdleLimit;
}

void ConsoleSessions::Close(const std::string& token) {
  std::lock_guard guard(lock_);
  sessions_.erase(token);
}

void ConsoleSessions::CloseAllBut(const std::string& kept) {
  std::lock_guard guard(lock_);
  std::erase_if(sessions_, [&kept](const auto& item) { return item.first != kept; });
}

int64_t SignInGuard::SecondsToWait(const std::string& address, ConsoleClock::time_point now) {
  std::lock_guard guard(lock_);
  auto found = records_.find(address);
  if (found == records_.end() || found->second.locked_until <= now) return 0;
  return std::chrono::ceil<std::chrono::seconds>(found->second.locked_until - now).count();
}

void SignInGuard::Failed(const std::string& address, ConsoleClock::time_point now) {
  std::lock_guard guard(lock_);
  // Many addresses at once: forget those that are not waiting, never a locked one.
  if (records_.size() >= kMaxAddresses && !records_.contains(address))
    std::erase_if(records_, [now](const auto& item) { return item.second.locked_until <= now; });
  Record& record = records_[address];
  if (++record.failures >= kAllowedFailures) record.locked_until = now + kPause;
}

void SignInGuard::Succeeded(const std::string& address) {
  std::lock_guard guard(lock_);
  records_.erase(address);
}

}  // namespace vtx
