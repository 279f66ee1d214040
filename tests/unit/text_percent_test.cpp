// URL escapes written for URL components and form bodies, and read back.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/text/percent.h"

namespace brindle::platform::text {
namespace {

TEST(TextPercent, EncodesAllButUnreservedBytesAndAFormBlankAsPlus) {
  const struct {
    std::string_view text;
    std::string_view component;
    std::string_view form;
  } cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a%20b", "a+b"},
      {"a+b&c=d", "a%2Bb%26c%3Dd", "a%2Bb%26c%3Dd"},
      {"/?#%", "%2F%3F%23%25", "%2F%3F%23%25"},
      {"\xe7\x94\xa8", "%E7%94%A8", "%E7%94%A8"},
      {std::string_view("\0\n\x7f", 3), "%00%0A%7F", "%00%0A%7F"},
      {"PC 1 & co", "PC%201%20%26%20co", "PC+1+%26+co"},
  };
  for (const auto& c : cases) {
    std::string component = "k=";
    std::string form = "k=";
    AppendPercentEncoded(component, c.text);
    AppendFormEncoded(form, c.text);
    EXPECT_EQ(component, "k=" + std::string(c.component)) << c.text;
    EXPECT_EQ(form, "k=" + std::string(c.form)) << c.text;
  }
}

TEST(TextPercent, DecodesEscapesOfEitherCaseAndNamesWhereAMalformedOneStarts) {
  const struct {
    std::string_view text;
    std::string decoded;
  } good[] = {
      {"", ""},
      {"a+b", "a+b"},
      {"%41%4a%4A", "AJJ"},
      {"%E7%94%A8/", "\xe7\x94\xa8/"},
      {"%00", std::string(1, '\0')},
      {"%2525", "%25"},
  };
  for (const auto& c : good) {
    const auto decoded = PercentDecode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, c.decoded) << c.text;
  }
  const struct {
    std::string_view text;
    std::size_t offset;
    std::string_view message;
  } bad[] = {
      {"%", 0, "偏移 0 处的 URL 转义无效"},     {"%4", 0, "偏移 0 处的 URL 转义无效"},
      {"ab%zz", 2, "偏移 2 处的 URL 转义无效"}, {"%41%g1", 3, "偏移 3 处的 URL 转义无效"},
      {"%41%1", 3, "偏移 3 处的 URL 转义无效"}, {"x%%41", 1, "偏移 1 处的 URL 转义无效"},
  };
  for (const auto& c : bad) {
    const auto decoded = PercentDecode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().kind, ErrorKind::kBadEscape) << c.text;
    EXPECT_EQ(decoded.error().position, c.offset) << c.text;
    EXPECT_EQ(decoded.error().message, c.message) << c.text;
  }
}

TEST(TextPercent, EncodingThenDecodingGivesEveryByteBack) {
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  std::string encoded;
  AppendPercentEncoded(encoded, every_byte);
  EXPECT_EQ(PercentDecode(encoded), every_byte);
}

}  // namespace
}  // namespace brindle::platform::text
