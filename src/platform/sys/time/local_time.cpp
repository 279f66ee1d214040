/*
 * Converts local time to a time point through mktime.
 */
#include "platform/sys/time/local_time.h"

namespace brindle::platform::sys {

std::chrono::system_clock::time_point FromLocalTime(std::tm local) {
  // A negative flag makes mktime work out for itself whether daylight saving applies.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

}  // namespace brindle::platform::sys
