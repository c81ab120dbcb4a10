/*
 * Passes the limit to mallopt, which applies to the whole process.
 */
#include "platform/allocator.h"

#include <malloc.h>

namespace vtx {

void LimitAllocatorArenas(int arenas) {
  mallopt(M_ARENA_MAX, arenas);
}

}  // namespace vtx
