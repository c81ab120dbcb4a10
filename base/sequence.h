// Sequence numbers that make names unique within the process.
#pragma once

#include <cstdint>

namespace vtx {

// A process-wide counter for unique names; the first call gives 1. Safe from any thread.
int64_t NextSequenceNumber();

}  // namespace vtx
