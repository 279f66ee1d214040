#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brindle::platform::text {

// Length of the valid UTF-8 sequence at the start of text (shortest form, no surrogates, at most
// U+10FFFF), or 0 when it does not start with one.
std::size_t ValidUtf8SequenceLength(std::string_view text);

bool IsValidUtf8(std::string_view text);

// Bytes of text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string RepairUtf8(std::string_view text);

}  // namespace brindle::platform::text
