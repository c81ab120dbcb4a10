// Waits that end early when the thread is asked to stop.
#pragma once

#include <chrono>
#include <stop_token>

namespace vtx {

// Sleeps for `duration` or until a stop is requested; answers false when it was stopped.
bool SleepFor(std::chrono::steady_clock::duration duration, std::stop_token stop);

}  // namespace vtx
