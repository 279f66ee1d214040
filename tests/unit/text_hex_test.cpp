// Hexadecimal digits of bytes, written in either case and read back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/text/hex.h"

namespace brindle::platform::text {
namespace {

TEST(TextHex, WritesEachByteAsTwoDigitsOfTheAskedCase) {
  const struct {
    char byte;
    std::string_view lower;
    std::string_view upper;
  } cases[] = {
      {'\x00', "00", "00"}, {'\x0a', "0a", "0A"}, {'\x7f', "7f", "7F"}, {'\x80', "80", "80"},
      {'\xab', "ab", "AB"}, {'\xff', "ff", "FF"}, {' ', "20", "20"},
  };
  for (const auto& c : cases) {
    std::string lower = "x";
    std::string upper;
    AppendHexByte(lower, c.byte, HexCase::kLower);
    AppendHexByte(upper, c.byte, HexCase::kUpper);
    EXPECT_EQ(lower, "x" + std::string(c.lower)) << c.lower;
    EXPECT_EQ(upper, c.upper) << c.lower;
  }
  EXPECT_EQ(LowerHex(std::string("\x00\x1f\xa0\xff", 4)), "001fa0ff");
  EXPECT_EQ(LowerHex(""), "");
}

TEST(TextHex, ReadsPairsOfDigitsOfEitherCaseAndNothingElse) {
  const struct {
    std::string_view hex;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"00", std::string(1, '\0')},
      {"e794a8", "\xe7\x94\xa8"},
      {"E794A8", "\xe7\x94\xa8"},
      {"4a4B", "JK"},
      {"4", std::nullopt},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHex(c.hex), c.bytes) << c.hex;
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, static_cast<char>(byte));
    EXPECT_EQ(DecodeHex(LowerHex(one)), one) << byte;
  }
}

}  // namespace
}  // namespace brindle::platform::text
