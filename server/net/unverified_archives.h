// The archives of backup jobs that have not passed verification yet. An archive that the store
// holds under an archive name is taken for a real one by every later job, so a job's archive
// must not stay under that name unless it was verified: not when its worker went away, not when
// the server itself stopped in the middle. The list lives in a small journal in the server's
// home; every archive still listed at the next start is removed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

// The journal's name in the server's home.
inline constexpr char kUnverifiedJournalName[] = "VTXArchiwaWToku.lst";
// Appended to an archive set aside while its worker is away: no archive mask ends this way.
inline constexpr char kSetAsideSuffix[] = ".przerwane";

// The journal's bytes: one archive path a line, "\" and line breaks escaped.
std::string JournalText(const std::vector<std::string>& paths);
std::vector<std::string> ParseJournal(std::string_view text);

class UnverifiedArchives {
 public:
  // Reads the journal left by the previous run (its archives are leftovers).
  explicit UnverifiedArchives(std::string journal_path);
  UnverifiedArchives(const UnverifiedArchives&) = delete;
  UnverifiedArchives& operator=(const UnverifiedArchives&) = delete;

  // At start, before any worker can send: removes every archive the previous run left
  // unverified (set aside or not); answers the paths of the files removed. Archives that
  // cannot be removed stay listed for the next start.
  std::vector<std::string> RemoveLeftovers();

  // The job named its archive: listed before the worker is told to write it. Raises
  // EVTXException when the journal cannot be written.
  void Named(const std::string& path, const std::string& station);
  // A piece of the archive came in. An archive not listed yet is listed; one set aside comes
  // back, as its worker reconnected and goes on. Its worker runs one backup at a time, so the
  // first data of an archive ends the station's earlier archives set aside: they are removed.
  void Receiving(const std::string& path, const std::string& station) noexcept;
  // The station's connection ended: its archives in progress are set aside until the worker
  // comes back to them.
  void SetAside(const std::string& station) noexcept;
  // The archive passed verification: never removed. Raises when the journal cannot be written.
  void Passed(const std::string& path);
  // The job ended without passing verification. A copy set aside is removed; an archive the job
  // could not remove stays listed for the next start.
  void Ended(const std::string& path) noexcept;

  std::vector<std::string> Listed() const;
  bool IsSetAside(const std::string& path) const;

 private:
  struct Entry {
    std::string station;
    bool set_aside = false;
    bool receiving = false;  // data of it came in on this run
  };

  void SaveLocked();
  void SaveLockedNoThrow() noexcept;
  void RemoveEndedOfStationLocked(const std::string& station, const std::string& keep);

  const std::string journal_path_;
  mutable std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

}  // namespace vtx
