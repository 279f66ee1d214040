#include "platform/sys/time/uptime.h"

#include <time.h>

namespace brindle::platform::sys {

std::chrono::nanoseconds Uptime() {
  // CLOCK_BOOTTIME is CLOCK_MONOTONIC plus the time spent suspended; it cannot fail for a valid id.
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace brindle::platform::sys
