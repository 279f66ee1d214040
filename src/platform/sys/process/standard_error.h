#pragma once

#include <string_view>

namespace brindle::platform::sys {

// Writes UTF-8 text to standard error at once, unbuffered. A Windows console gets it as UTF-16,
// which it shows whatever its code page (936 on a Chinese PC, where the bytes would show
// garbled); a pipe or a file gets the bytes unchanged, on every platform. Never fails towards the
// caller: there is nowhere else to report to.
void WriteStandardError(std::string_view utf8) noexcept;

}  // namespace brindle::platform::sys
