#pragma once

#include <chrono>
#include <ctime>

namespace brindle::platform::sys {

// Broken-down local time of a point in time (the process's time zone).
std::tm LocalTime(std::chrono::system_clock::time_point when);

// The point in time of a broken-down local time (normalising out-of-range fields, as mktime does).
std::chrono::system_clock::time_point FromLocalTime(std::tm local);

}  // namespace brindle::platform::sys
