#include "platform/sys/process/environment.h"

#include <windows.h>

#include "platform/sys/errors/windows_error.h"

namespace brindle::platform::sys {

std::optional<std::string> EnvironmentValue(std::string_view name) {
  // A name holding '=' or NUL cannot be set, and Windows would read it as a shorter one.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) return std::nullopt;
  const std::wstring wide_name = WideFromUtf8(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (length < value.size()) {
      value.resize(length);
      return Utf8FromWide(value);
    }
    // Too small: length is the size needed, terminator included; the value may grow meanwhile.
    value.resize(length);
  }
}

}  // namespace brindle::platform::sys
