// Splitting "host:port" texts the three ways the URL parser, the proxy rules and the listen address
// read them.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "platform/text/host_port.h"

namespace brindle::platform::text {
namespace {

TEST(TextHostPort, SplitsAtTheBracketOrColonThatTheReadingNames) {
  using enum HostPortReading;
  struct Case {
    std::string_view text;
    HostPortReading reading;
    std::optional<std::string_view> host;  // none: the split fails
    std::string_view rest;
  };
  const Case cases[] = {
      {"example.com", kFirst, "example.com", ""},
      {"example.com:8080", kFirst, "example.com", ":8080"},
      {"example.com:", kFirst, "example.com", ":"},
      {":8080", kFirst, "", ":8080"},
      {"", kFirst, "", ""},
      {"a:b:c", kFirst, "a", ":b:c"},
      {"a:b:c", kLast, "a:b", ":c"},
      {"a:b:c", kLastColon, "a:b", ":c"},
      {"::1", kFirst, "", "::1"},
      {"::1", kLast, ":", ":1"},
      {"[::1]", kFirst, "::1", ""},
      {"[::1]", kLast, "::1", ""},
      {"[::1]", kLastColon, std::nullopt, ""},
      {"[::1]:443", kFirst, "::1", ":443"},
      {"[::1]:443", kLast, "::1", ":443"},
      {"[::1]:443", kLastColon, "::1", ":443"},
      {"[::1]x:80", kFirst, "::1", "x:80"},
      {"[::1]x:80", kLastColon, "[::1]x", ":80"},
      {"[a]b]:80", kFirst, "a", "b]:80"},
      {"[a]b]:80", kLast, "a]b", ":80"},
      {"[a]b]:80", kLastColon, "a]b", ":80"},
      {"[]:80", kFirst, "", ":80"},
      {"[::1", kFirst, std::nullopt, ""},
      {"[::1", kLast, std::nullopt, ""},
      {"[::1", kLastColon, std::nullopt, ""},
      {"[::1:80", kLastColon, std::nullopt, ""},
      {"[", kLastColon, std::nullopt, ""},
      {"host:", kLastColon, "host", ":"},
  };
  for (const auto& c : cases) {
    const auto split = SplitHostPort(c.text, c.reading);
    const auto reading = static_cast<int>(c.reading);
    if (!c.host) {
      EXPECT_FALSE(split.has_value()) << c.text << " read " << reading;
      continue;
    }
    ASSERT_TRUE(split.has_value()) << c.text << " read " << reading;
    EXPECT_EQ(split->host, *c.host) << c.text << " read " << reading;
    EXPECT_EQ(split->rest, c.rest) << c.text << " read " << reading;
  }
}

TEST(TextHostPort, TakesOffOnlyBracketsThatEncloseTheWholeHost) {
  const struct {
    std::string_view host;
    std::string_view unbracketed;
  } cases[] = {
      {"[::1]", "::1"},     {"[]", ""},           {"[", "["},       {"]", "]"},
      {"[::1]x", "[::1]x"}, {"x[::1]", "x[::1]"}, {"host", "host"},
  };
  for (const auto& c : cases) EXPECT_EQ(Unbracketed(c.host), c.unbracketed) << c.host;
}

}  // namespace
}  // namespace brindle::platform::text
