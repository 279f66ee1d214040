#pragma once

#include <chrono>

namespace brindle::platform::sys {

// The time since the machine started, including the time it spent asleep or hibernating. Unlike
// the wall clock it never moves when the date or time is set or corrected, so a span measured on it
// is the time that really passed, whatever happened to the wall clock meanwhile.
std::chrono::nanoseconds Uptime();

}  // namespace brindle::platform::sys
