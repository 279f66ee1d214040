#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace brindle::platform::log {

// Lets one message of a kind through per interval and counts the ones it holds back, for lines
// that any client can cause. Needs no timer: the count goes out with the next line let through.
// Lock-free, so that request threads never wait on each other for it.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(Clock::duration interval = std::chrono::seconds(1)) : interval_(interval.count()) {}

  // Nothing when the message is to be left out; otherwise how many were left out before it.
  std::optional<std::uint64_t> Admit(Clock::time_point now) {
    const Clock::rep ticks = now.time_since_epoch().count();
    Clock::rep next = next_.load(std::memory_order_relaxed);
    if (ticks < next || !next_.compare_exchange_strong(next, ticks + interval_, std::memory_order_relaxed)) {
      left_out_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    return left_out_.exchange(0, std::memory_order_relaxed);
  }

 private:
  const Clock::rep interval_;
  std::atomic<Clock::rep> next_{std::numeric_limits<Clock::rep>::min()};
  std::atomic<std::uint64_t> left_out_{0};
};

}  // namespace brindle::platform::log
