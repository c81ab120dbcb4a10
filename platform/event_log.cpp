/*
 * Reports events as structured journal entries or as one-line text records, and keeps failures
 * away from the caller. The factory probes for the journal once and so fixes the kind of logger.
 * The journal logger probes again on each write and falls back for that entry alone, so later ones
 * can reach the journal again. Both text routes build the whole line in memory before one shared
 * loop writes it.
 */
#include "platform/event_log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>

namespace vtx {
namespace {

class SystemJournal : public JournalSink {
 public:
  explicit SystemJournal(std::string socket_path) : socket_path_(std::move(socket_path)) {}

  bool Available() const override {
    struct stat st {};
    return stat(socket_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  bool Send(const std::vector<std::string>& fields) override {
    std::vector<iovec> parts;
    // The parts point into `fields` without copying, so the strings must live until the send
    // returns. Explicit lengths let a message keep its line breaks.
    for (const auto& f : fields) parts.push_back({const_cast<char*>(f.data()), f.size()});
    return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
  }

 private:
  std::string socket_path_;
};

// One line of a line-based log: a line break inside the text cannot start a false entry.
std::string LogLine(std::string_view prefix, int level, const std::string& text) {
  std::string line(prefix);
  line += std::to_string(level) + "=";
  for (char c : text) line += c == '\n' || c == '\r' ? ' ' : c;
  return line + "\n";
}

// Goes on after a short write or an interruption; on another error the rest of the line is dropped
// silently.
void WriteWhole(int fd, const std::string& line) noexcept {
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int JournalPriority(int level) {
  switch (level) {
    case 2000:
      return LOG_INFO;
    case 3000:
      return LOG_WARNING;
    case 5000:
      return LOG_ERR;
    default:
      return LOG_NOTICE;
  }
}

std::unique_ptr<JournalSink> MakeSystemJournal(std::string socket_path) {
  return std::make_unique<SystemJournal>(std::move(socket_path));
}

JournalEventLogger::JournalEventLogger(std::string source, std::unique_ptr<JournalSink> journal,
                                       int fallback_fd)
    : source_(std::move(source)), journal_(std::move(journal)), fallback_fd_(fallback_fd) {}

void JournalEventLogger::Write(int level, const std::string& text) noexcept {
  // Building the strings can throw, and an exception leaving a noexcept function would end the
  // process.
  try {
    if (journal_ && journal_->Available() &&
        journal_->Send({"MESSAGE=" + text, "PRIORITY=" + std::to_string(JournalPriority(level)),
                        "SYSLOG_IDENTIFIER=" + source_, "VTX_LEVEL=" + std::to_string(level)})) {
      return;
    }
    WriteWhole(fallback_fd_, LogLine(source_ + ": ", level, text));
  } catch (...) {
    // A logger that cannot log has nobody left to tell.
  }
}

// The file is opened from path_, so path_ must stay declared before fd_. An empty folder gives a
// name relative to the current directory.
FileEventLogger::FileEventLogger(const std::string& folder, const std::string& name)
    : path_(folder.empty() ? name + ".evt" : folder + "/" + name + ".evt"),
      fd_(fs::OpenPath(path_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0640)) {}

void FileEventLogger::Write(int level, const std::string& text) noexcept {
  try {
    // One write per line: lines of several threads never mix.
    WriteWhole(fd_.Valid() ? fd_.Get() : STDERR_FILENO, LogLine("", level, text));
  } catch (...) {
  }
}

std::unique_ptr<TVtxEventLogger> MakeEventLogger(const std::string& source,
                                                 const std::string& folder) {
  auto journal = MakeSystemJournal();
  if (journal->Available()) return std::make_unique<JournalEventLogger>(source, std::move(journal));
  return std::make_unique<FileEventLogger>(folder, source);
}

}  // namespace vtx
