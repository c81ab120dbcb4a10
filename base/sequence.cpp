/*
 * One atomic add per call keeps the numbers distinct across threads; relaxed order synchronises no
 * other memory.
 */
#include "base/sequence.h"

#include <atomic>

namespace vtx {

int64_t NextSequenceNumber() {
  static std::atomic<int64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace vtx
