#pragma once

#include <optional>
#include <string_view>

namespace brindle::platform::text {

// The byte that a URL escape "%XX" at the start of text stands for, or nothing when text does not
// start with one (too short, or not two hexadecimal digits).
std::optional<char> DecodePercentEscape(std::string_view text);

}  // namespace brindle::platform::text
