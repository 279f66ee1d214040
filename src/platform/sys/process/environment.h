#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::platform::sys {

// The value of the process's environment variable `name` as UTF-8 (read through the wide API on
// Windows, never through the ANSI code page), or nothing when it is not set.
std::optional<std::string> EnvironmentValue(std::string_view name);

// Reads an environment variable, empty when unset: what the settings reader and the HTTP client's
// proxy choice take, so that tests can hand them an environment of their own.
using Environment = std::function<std::string(std::string_view name)>;

// The process's own environment.
inline Environment ProcessEnvironment() {
  return [](std::string_view name) { return EnvironmentValue(name).value_or(std::string()); };
}

}  // namespace brindle::platform::sys
