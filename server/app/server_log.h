// Where the server's log events go besides the catalog: the connected worker's peer takes the
// text as its caption, the console is told that the log changed, and in the foreground every
// event is also written to standard error as a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/catalog/catalog_database.h"
#include "server/net/notification_bus.h"
#include "server/net/worker_peer.h"

namespace vtx {

// One line of an event for a terminal: "YYYY-MM-DD HH:NN:SS [station] level: text".
std::string EventLine(TDateTime when, std::string_view station, int32_t level,
                      std::string_view text);

// Writes the whole line at once to the descriptor, so lines of several threads never mix.
void WriteLine(int fd, const std::string& line) noexcept;

class ServerObserver : public CatalogObserver {
 public:
  // `echo_fd` below 0: no lines.
  ServerObserver(TWorkerPeerList& peers, NotificationBus& bus, int echo_fd)
      : peers_(peers), bus_(bus), echo_fd_(echo_fd) {}

  void StationLogged(std::string_view station, int32_t level, std::string_view text) override;
  void LogWritten() override;

 private:
  TWorkerPeerList& peers_;
  NotificationBus& bus_;
  const int echo_fd_;
};

}  // namespace vtx
