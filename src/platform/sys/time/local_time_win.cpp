/*
 * Breaks a time point down into local fields, to the whole second.
 */
#include "platform/sys/time/local_time.h"

namespace brindle::platform::sys {

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // Windows takes the result first, the reverse of C11's order.
  localtime_s(&local, &seconds);
  return local;
}

}  // namespace brindle::platform::sys
