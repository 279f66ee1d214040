#include "platform/sys/process/environment.h"

#include <cstdlib>

namespace brindle::platform::sys {

std::optional<std::string> EnvironmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace brindle::platform::sys
