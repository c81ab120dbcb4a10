// Moving a file so that it is on the disk under its new name when the move answers: the move
// of file_io.h (a rename on one file system, elsewhere a flushed copy renamed into place before
// the source goes), with both folders flushed after a rename too.
#pragma once

#include <string>

#include "platform/file_io.h"

namespace vtx::fs {

using DurableMoveHooks = MoveHooks;

MoveOutcome MoveFileDurably(const std::string& from, const std::string& to,
                            const DurableMoveHooks& hooks = {});

}  // namespace vtx::fs
