#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/error.h"

namespace brindle::platform::sys {

// The system's text for a Windows error code, without the trailing line break and full stop (also
// the ideographic one of a Chinese system); "Windows 错误 <code>" when the system has none.
std::string WindowsErrorMessage(DWORD code);
// The text for code from a module's message table (the system's when module is null), if any.
std::optional<std::string> FormattedMessage(DWORD code, HMODULE module);

// "<context>：<system text>"; the context says what failed, in words ("无法创建注册表项") or as the
// function's name ("CreateService 失败").
inline Error WindowsError(DWORD code, std::string context) {
  return Error{std::move(context) + "：" + WindowsErrorMessage(code)};
}

std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

}  // namespace brindle::platform::sys
