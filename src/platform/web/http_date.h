#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brindle::platform::web {

using HttpTime = std::chrono::sys_seconds;

// "Sun, 06 Nov 1994 08:49:37 GMT", the one form a server sends.
std::string FormatHttpDate(HttpTime time);

// Reads the preferred form and the two obsolete ones clients may still send ("Sunday, 06-Nov-94
// 08:49:37 GMT" and asctime's "Sun Nov  6 08:49:37 1994"); anything else is no date.
std::optional<HttpTime> ParseHttpDate(std::string_view text);

}  // namespace brindle::platform::web
