// The system's event log for what the server must report when it has nobody to show it to
// (fatal start-up errors in service mode): the journal where it runs, else a text file.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_io.h"

namespace vtx {

// Texts the server writes at level 5000 when it cannot start as a service.
inline constexpr std::string_view kServiceTcpFailedText =
    "Nie można uruchomić serwera TCP. Aby zdiagnozować problem uruchom program w trybie "
    "aplikacji.";
inline constexpr std::string_view kServiceDatabaseFailedText =
    "Nie można uruchomić baz danych. Aby zdiagnozować problem uruchom program w trybie "
    "aplikacji.";
inline constexpr std::string_view kServiceStartFailedPattern =
    "%S. Aby zdiagnozować problem uruchom program w trybie aplikacji.";

class TVtxEventLogger {
 public:
  virtual ~TVtxEventLogger() = default;
  // Levels: 2000 information, 3000 warning, 5000 error; any other number is kept as it is.
  // Never raises.
  virtual void Write(int level, const std::string& text) noexcept = 0;
};

// The journal as the logger sees it, so tests can stand in for it.
class JournalSink {
 public:
  virtual ~JournalSink() = default;
  virtual bool Available() const = 0;
  // Fields in the form "NAME=value". False when the entry did not go out.
  virtual bool Send(const std::vector<std::string>& fields) = 0;
};

// sd_journal_sendv; available when the journal's socket is there.
std::unique_ptr<JournalSink> MakeSystemJournal(
    std::string socket_path = "/run/systemd/journal/socket");

// Sends MESSAGE, PRIORITY (2000 info, 3000 warning, 5000 err, any other level notice),
// SYSLOG_IDENTIFIER = the source and VTX_LEVEL = the level. Without a journal, or when an
// entry does not go out, it writes "<source>: <level>=<text>" lines to the fallback
// descriptor (standard error unless given; not owned).
class JournalEventLogger : public TVtxEventLogger {
 public:
  explicit JournalEventLogger(std::string source,
                              std::unique_ptr<JournalSink> journal = MakeSystemJournal(),
                              int fallback_fd = 2);
  void Write(int level, const std::string& text) noexcept override;

 private:
  std::string source_;
  std::unique_ptr<JournalSink> journal_;
  int fallback_fd_;
};

// Appends "<level>=<text>" lines to "<folder>/<name>.evt", each line written whole at once.
// When the file cannot be opened, the lines go to standard error.
class FileEventLogger : public TVtxEventLogger {
 public:
  FileEventLogger(const std::string& folder, const std::string& name);
  void Write(int level, const std::string& text) noexcept override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  fs::UniqueFd fd_;
};

// The journal when it is there, else the ".evt" file of the source in the folder.
std::unique_ptr<TVtxEventLogger> MakeEventLogger(const std::string& source,
                                                 const std::string& folder);

// The journal priority of a level.
int JournalPriority(int level);

}  // namespace vtx
