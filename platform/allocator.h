// How the C library's allocator behaves in a process that serves many connections, each on a
// thread of its own.
#pragma once

namespace vtx {

// Caps the allocator's arenas. By default each new thread may get an arena of its own, and
// every arena keeps some freed memory: a burst of short-lived connection threads would leave
// the process larger than before for good.
void LimitAllocatorArenas(int arenas);

}  // namespace vtx
