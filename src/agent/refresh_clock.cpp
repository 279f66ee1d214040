#include "agent/refresh_clock.h"

#include <condition_variable>
#include <mutex>

#include "platform/sys/time/uptime.h"

namespace brindle::agent {
namespace {

class SystemClocks final : public RefreshClock {
 public:
  WallTime Wall() override { return std::chrono::system_clock::now(); }
  std::chrono::nanoseconds Elapsed() override { return platform::sys::Uptime(); }

  bool Pause(std::chrono::nanoseconds length, std::stop_token stop) override {
    // A relative wait runs on the steady clock, which setting the time does not move. Where the
    // steady clock stops during sleep the pause ends at most `length` after waking, which is when
    // the next pass looks at the elapsed clock again.
    std::mutex mutex;
    std::condition_variable_any wakeup;
    std::unique_lock lock(mutex);
    wakeup.wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

RefreshClock& SystemRefreshClock() {
  static SystemClocks clocks;
  return clocks;
}

}  // namespace brindle::agent
