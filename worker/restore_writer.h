// Restored files arriving from the server piece by piece. A file is written into a hidden
// temporary beside its place and put in place only when its last piece has come, so a
// connection that breaks, or a file that is never finished, leaves the old file as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/packets/packet_kinds.h"
#include "platform/confined_folder.h"

namespace vtx::worker {

inline constexpr char kFolderFailedText[] = "Nie można utworzyć katalogu \"%s\". %s";
inline constexpr char kWriteFailedText[] = "Nie można zapisać pliku \"%s\". %s";
inline constexpr char kBadTargetText[] =
    "Ścieżka musi być bezwzględna i nie może zawierać \"..\", pustych członów ani znaków "
    "sterujących.";
inline constexpr char kUnfinishedText[] =
    "Plik nie został przesłany w całości; poprzednia zawartość pozostała bez zmian.";
inline constexpr char kNoStartText[] = "Brak początku pliku.";
inline constexpr char kInUseText[] = "Plik jest używany przez inny program.";
inline constexpr char kSwapScheduledText[] =
    "Kopiowanie pliku %S zostanie wykonane przy ponownym uruchomieniu komputera.";
inline constexpr char kSwapNotScheduledText[] =
    "Nie można zaplanować kopiowania pliku %S przy restarcie komputera.";
inline constexpr int32_t kAttributeReadOnly = 0x01;

class RestoreWriter {
 public:
  using Report = std::function<void(int32_t level, const std::string& text)>;

  // `pending_list`: the list of files to swap at the next start (see pending_renames.h).
  RestoreWriter(std::string pending_list, Report report);

  // One piece; never throws for a bad piece or a disk failure: those are reported and the
  // next piece is handled as usual.
  void Write(const RestorePiece& piece);

 private:
  struct OpenFile {
    std::string path;
    fs::StagedFile staged;
    int64_t end = 0;
  };

  void WriteFolder(const RestorePiece& piece, const std::vector<std::string>& steps);
  void Begin(const RestorePiece& piece, const std::vector<std::string>& steps);
  void Continue(const RestorePiece& piece);
  void Finish(const RestorePiece& piece);
  void PutBeside(const RestorePiece& piece, mode_t mode, int64_t mtime_ns);
  void Fail(const std::string& path, const std::string& reason);
  void DropUnfinished();

  fs::ConfinedFolder root_;
  std::string pending_list_;
  Report report_;
  std::optional<OpenFile> open_;
  std::string skipped_;  // the rest of this file's pieces is not written
};

}  // namespace vtx::worker
