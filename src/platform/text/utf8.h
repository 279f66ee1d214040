#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brindle::platform::text {

// U+FFFD, which stands in for bytes that are not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of text (shortest form, no surrogates, at most
// U+10FFFF), or 0 when it does not start with one.
std::size_t ValidUtf8SequenceLength(std::string_view text);

// The code point of the valid UTF-8 sequence at the start of text and its length in bytes, or
// nothing when text does not start with one.
std::optional<std::pair<char32_t, std::size_t>> DecodeUtf8Sequence(std::string_view text);

bool IsValidUtf8(std::string_view text);

// Bytes of text with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string RepairUtf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, char32_t code_point);

}  // namespace brindle::platform::text
