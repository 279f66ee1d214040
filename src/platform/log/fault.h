#pragma once

#include <cstddef>
#include <source_location>
#include <string_view>

#include "platform/log/level.h"

namespace brindle::platform::log {

class Logger;

// The longest stack trace that goes with a logged fault.
inline constexpr std::size_t kMaxFaultTrace = 65536;

// Logs the exception being handled (its CurrentFaultText) with the calling thread's stack trace,
// so that a task that catches what escapes it leaves a trace of where it failed. Call only inside
// a catch block.
void LogCurrentFault(Level level, std::string_view context = {},
                     std::source_location where = std::source_location::current()) noexcept;
void LogCurrentFault(Logger& logger, Level level, std::string_view context = {},
                     std::source_location where = std::source_location::current()) noexcept;

}  // namespace brindle::platform::log
