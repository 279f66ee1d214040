#pragma once

#include <string_view>

namespace brindle::platform::log {

// The logger's own trouble goes to standard error as one line "brindle 日志：<message>", since the
// logger cannot log about itself and must not fail towards its caller.
void ReportProblem(std::string_view message) noexcept;

// Reports the exception being handled through ReportProblem, for the logger's own tasks, which
// cannot log about themselves: "<context>：<what>", with the subject (a path) in place of the
// context's "{}", so that the words can stand around it.
void ReportCurrentFault(std::string_view context, std::string_view subject = {}) noexcept;

}  // namespace brindle::platform::log
