#include "platform/durable_move.h"

namespace vtx::fs {

MoveOutcome MoveFileDurably(const std::string& from, const std::string& to,
                            const DurableMoveHooks& hooks) {
  const MoveOutcome outcome = MoveFile(from, to, hooks);
  if (outcome == MoveOutcome::kMoved) {
    FlushFolderOf(to);
    FlushFolderOf(from);
  }
  return outcome;
}

}  // namespace vtx::fs
