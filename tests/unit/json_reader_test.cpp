#include <gtest/gtest.h>

#include <string>

#include "platform/json/reader.h"

namespace brindle::platform::json {
namespace {

std::string Nested(std::size_t depth, std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += inner.empty() ? (depth % 2 == 0 ? "null" : "1") : inner;
  for (std::size_t i = depth; i > 0; --i) text += (i - 1) % 2 == 0 ? "]" : "}";
  return text;
}

TEST(JsonParse, LimitsHowDeeplyValuesNest) {
  struct Case {
    std::size_t depth;
    bool ok;
  };
  // A million levels once overflowed the stack when the parsed value was freed.
  for (const auto& [depth, ok] : {Case{1, true}, Case{kMaxDepth, true}, Case{kMaxDepth + 1, false},
                                  Case{1'000'000, false}}) {
    const auto parsed = Parse(Nested(depth));
    ASSERT_EQ(parsed.has_value(), ok) << depth;
    if (!ok) {
      EXPECT_EQ(parsed.error().message, "JSON 嵌套过深：数组和对象最多只能嵌套 10000 层");
    }
  }
}

TEST(JsonParse, RefusesNulBytesAnywhere) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::size_t offset;
  };
  // The first once passed: the reader stopped at the NUL and ignored what followed.
  for (const auto& [text, offset] : {Case{"{\"code\":200}\0trailing"s, 12}, Case{"\0{}"s, 0}, Case{"[1,\0 2]"s, 3},
                                     Case{"\"a\0b\""s, 2}}) {
    const auto parsed = Parse(text);
    ASSERT_FALSE(parsed.has_value()) << testing::PrintToString(text);
    EXPECT_EQ(parsed.error().message, "JSON 中偏移 " + std::to_string(offset) + " 处有 NUL 字符");
  }
  EXPECT_TRUE(Parse(R"({"a":"\u0000"})").has_value());  // an escaped NUL is a character like any other
}

TEST(JsonParse, CountsOnlyOpenContainersTowardsTheDepth) {
  std::string wide = "[";
  for (std::size_t i = 0; i < 2 * kMaxDepth; ++i) wide += i == 0 ? "[[]]" : ",[[]]";
  wide += "]";
  EXPECT_TRUE(Parse(wide).has_value());
}

}  // namespace
}  // namespace brindle::platform::json
