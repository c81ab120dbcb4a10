/*
 * Passes a logged event on to the connected worker's caption and to the echo descriptor, and posts
 * a bus notification once the log is written.
 */
#include "server/app/server_log.h"

#include <unistd.h>

#include <cerrno>

#include "base/text_format.h"

namespace vtx {

std::string EventLine(TDateTime when, std::string_view station, int32_t level,
                      std::string_view text) {
  return FormatText("%S [%S] %D: %S\n", {DateTimeText(when), station, level, text});
}

// Continues after a partial write and retries when a signal interrupts; any other error drops the
// rest silently.
void WriteLine(int fd, const std::string& line) noexcept {
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ServerObserver::StationLogged(std::string_view station, int32_t level, std::string_view text) {
  if (!IsPseudoStation(station)) {
    // A station without a connected peer simply gets no caption.
    if (WorkerPeerRef peer = peers_.Find(station)) peer->SetCaption(std::string(text), level);
  }
  if (echo_fd_ >= 0) WriteLine(echo_fd_, EventLine(Now(), station, level, text));
}

void ServerObserver::LogWritten() {
  bus_.Post(MakeNotification(kNotifyLogWritten));
}

}  // namespace vtx
