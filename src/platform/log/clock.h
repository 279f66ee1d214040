#pragma once

#include <chrono>
#include <stop_token>

namespace brindle::platform::log {

// The source of time for log lines and rotation; injectable so that rotation can be driven by a
// test instead of by waiting for midnight.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Blocks until `when` (by this clock) or until `stop` is requested; returns false when stopped.
  virtual bool WaitUntil(std::chrono::system_clock::time_point when, std::stop_token stop) = 0;
};

// The real clock: the system's wall clock, waiting on a condition variable woken by the stop token.
Clock& SystemClock();

}  // namespace brindle::platform::log
