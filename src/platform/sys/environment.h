#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindle::platform::sys {

// The value of the process's environment variable `name` as UTF-8 (read through the wide API on
// Windows, never through the ANSI code page), or nothing when it is not set.
std::optional<std::string> EnvironmentValue(std::string_view name);

}  // namespace brindle::platform::sys
