#pragma once

#include <string_view>

namespace brindle::platform::log {

// The logger's own trouble goes to standard error as one line "brindle 日志：<message>", since the
// logger cannot log about itself and must not fail towards its caller.
void ReportProblem(std::string_view message) noexcept;

}  // namespace brindle::platform::log
