#pragma once

#include <chrono>
#include <ctime>

#include "platform/sys/time/local_time.h"

namespace brindle::test {

// A local wall-clock time, so that expected texts hold in any time zone.
inline std::chrono::system_clock::time_point LocalAt(int year, int month, int day, int hour, int minute,
                                                     int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  return platform::sys::FromLocalTime(local);
}

}  // namespace brindle::test
