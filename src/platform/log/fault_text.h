#pragma once

#include <string>
#include <string_view>

namespace brindle::platform::log {

// The text of the exception being handled (inside a catch block; "没有正在处理的异常" elsewhere): its
// what() or "未知异常", after "<context>：" when a context is given.
std::string CurrentFaultText(std::string_view context = {}) noexcept;

}  // namespace brindle::platform::log
