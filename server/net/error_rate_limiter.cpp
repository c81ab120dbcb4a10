#include "server/net/error_rate_limiter.h"

namespace vtx {

bool ErrorRateLimiter::Count(Clock::time_point now) {
  bool in_run = !last_error_ || now < *last_error_ || now - *last_error_ < kCloseSuccession;
  error_count_ = in_run ? error_count_ + 1 : 0;
  last_error_ = now;
  if (error_count_ <= kLimit) return false;
  error_count_ = 0;
  return true;
}

}  // namespace vtx
