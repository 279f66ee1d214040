#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

#include "platform/log/level.h"

namespace brindle::platform::log {

class Logger;

// The longest stack trace that goes with a logged fault.
inline constexpr std::size_t kMaxFaultTrace = 65536;

// The text of the exception being handled (inside a catch block; "没有正在处理的异常" elsewhere): its
// what() or "未知异常", after "<context>：" when a context is given.
std::string CurrentFaultText(std::string_view context = {}) noexcept;

// Logs the exception being handled with the calling thread's stack trace, so that a task that
// catches what escapes it leaves a trace of where it failed. Call only inside a catch block.
void LogCurrentFault(Level level, std::string_view context = {},
                     std::source_location where = std::source_location::current()) noexcept;
void LogCurrentFault(Logger& logger, Level level, std::string_view context = {},
                     std::source_location where = std::source_location::current()) noexcept;

// Reports the exception being handled through ReportProblem, for the logger's own tasks, which
// cannot log about themselves: "<context>：<what>", with the subject (a path) in place of the
// context's "{}", so that the words can stand around it.
void ReportCurrentFault(std::string_view context, std::string_view subject = {}) noexcept;

}  // namespace brindle::platform::log
