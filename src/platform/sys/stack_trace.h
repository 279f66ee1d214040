#pragma once

#include <cstddef>
#include <string>

namespace brindle::platform::sys {

// A text of the calling thread's stack, one frame a line, cut to at most max_bytes.
std::string CurrentStackTrace(std::size_t max_bytes);

}  // namespace brindle::platform::sys
