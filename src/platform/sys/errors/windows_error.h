#pragma once

#include <windows.h>

#include <optional>
#include <string>

#include "platform/error.h"

namespace brindle::platform::sys {

// The system's text for a Windows error code, without the trailing line break and full stop.
std::string WindowsErrorMessage(DWORD code);
// The text for code from a module's message table (the system's when module is null), if any.
std::optional<std::string> FormattedMessage(DWORD code, HMODULE module);

inline Error WindowsError(DWORD code, std::string context) {
  return Error{std::move(context) + ": " + WindowsErrorMessage(code)};
}

std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8FromWide(std::wstring_view wide);

}  // namespace brindle::platform::sys
