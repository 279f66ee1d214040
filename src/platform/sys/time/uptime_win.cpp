#include "platform/sys/time/uptime.h"

#include <windows.h>

namespace brindle::platform::sys {

std::chrono::nanoseconds Uptime() {
  // GetTickCount64 counts the milliseconds since start-up, sleep and hibernation included, and time
  // changes do not touch it (QueryUnbiasedInterruptTime would leave sleep out). Its resolution of
  // 10-16 ms is plenty for a schedule counted in seconds.
  return std::chrono::milliseconds(GetTickCount64());
}

}  // namespace brindle::platform::sys
