#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "platform/log/clock.h"

namespace brindle::platform::log {

// A clock that moves only when told to, so that time-driven behaviour (midnight rotation, dated
// names, retention) can be exercised deterministically. Each entry into WaitUntil is counted, which
// lets a caller wait until a timer thread has finished its work and gone back to waiting.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool WaitUntil(std::chrono::system_clock::time_point when, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    ++waits_;
    changed_.notify_all();
    return changed_.wait(lock, stop, [&] { return now_ >= when; });
  }

  void Set(std::chrono::system_clock::time_point now) {
    {
      std::lock_guard lock(mutex_);
      now_ = now;
    }
    changed_.notify_all();
  }

  void Advance(std::chrono::system_clock::duration by) {
    {
      std::lock_guard lock(mutex_);
      now_ += by;
    }
    changed_.notify_all();
  }

  // Number of times WaitUntil has been entered so far.
  std::uint64_t Waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  // Blocks until WaitUntil has been entered at least `count` times.
  void AwaitWaits(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waits_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::chrono::system_clock::time_point now_;
  std::uint64_t waits_ = 0;
};

}  // namespace brindle::platform::log
