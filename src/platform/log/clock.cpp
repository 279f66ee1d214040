#include "platform/log/clock.h"

#include <condition_variable>
#include <mutex>

namespace brindle::platform::log {
namespace {

class WallClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  bool WaitUntil(std::chrono::system_clock::time_point when, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wakeup;
    std::unique_lock lock(mutex);
    // The wait may end early (the wall clock can be set back), so it is repeated until `when`.
    while (std::chrono::system_clock::now() < when) {
      wakeup.wait_until(lock, stop, when, [] { return false; });
      if (stop.stop_requested()) return false;
    }
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static WallClock clock;
  return clock;
}

}  // namespace brindle::platform::log
