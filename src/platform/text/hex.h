#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text/ascii.h"

// Hexadecimal digits of bytes, both ways.
namespace brindle::platform::text {

enum class HexCase { kLower, kUpper };

// The value of a hexadecimal digit of either case.
constexpr std::optional<int> HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Appends the byte as two hexadecimal digits.
void AppendHexByte(std::string& out, char byte, HexCase letters);

// Each byte as two lowercase hexadecimal digits.
std::string LowerHex(std::string_view bytes);

// The bytes that pairs of hexadecimal digits of either case stand for; none for an odd length or a
// character that is not a digit.
std::optional<std::string> DecodeHex(std::string_view hex);

}  // namespace brindle::platform::text
