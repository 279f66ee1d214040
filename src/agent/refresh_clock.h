#pragma once

#include <chrono>
#include <stop_token>

namespace brindle::agent {

// The clocks the key refresher goes by. The MC states a key's lifetime in seconds; the renewal is
// scheduled both on the wall clock, which the log and the status page show, and on the elapsed
// clock, which keeps counting while the PC sleeps and does not move when the date or time is set.
// Whichever comes first makes the key due, so a wall clock set back (a time correction, a dual-boot
// PC whose hardware clock runs in UTC) cannot keep an expired key in service.
class RefreshClock {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~RefreshClock() = default;
  virtual WallTime Wall() = 0;
  // Time since the machine started, sleep included.
  virtual std::chrono::nanoseconds Elapsed() = 0;
  // Waits for `length` of elapsed time or until `stop` is requested; false when stopped. Setting
  // the wall clock does not stretch or cut the pause.
  virtual bool Pause(std::chrono::nanoseconds length, std::stop_token stop) = 0;
};

// The machine's clocks.
RefreshClock& SystemRefreshClock();

}  // namespace brindle::agent
