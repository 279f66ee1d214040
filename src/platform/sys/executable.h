#pragma once

#include <string>

namespace brindle::platform::sys {

// Full path of the running executable as the operating system reports it (UTF-8), or empty when
// it cannot be obtained.
std::string ExecutablePath();

}  // namespace brindle::platform::sys
