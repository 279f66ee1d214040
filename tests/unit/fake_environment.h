#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/config/config.h"

namespace brindle::test {

// An environment holding only the given variables.
inline platform::config::Environment FakeEnvironment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](std::string_view name) {
    const auto found = variables.find(std::string(name));
    return found == variables.end() ? std::string() : found->second;
  };
}

}  // namespace brindle::test
