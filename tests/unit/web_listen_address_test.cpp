#include <gtest/gtest.h>

#include "platform/web/listen_address.h"

namespace brindle::platform::web {
namespace {

TEST(WebListenAddress, ComesFromHttpAddrAndTheHttpPortSetting) {
  const auto port = [](std::int64_t value) { return std::expected<std::int64_t, Error>(value); };
  const std::expected<std::int64_t, Error> not_a_number = std::unexpected(Error{"absent"});
  struct Case {
    std::string_view http_addr;
    std::expected<std::int64_t, Error> setting;
    ListenAddress expected;
  };
  const Case cases[] = {
      {"", not_a_number, {"", 8080}},
      {"", port(9000), {"", 9000}},
      {"127.0.0.1", port(9000), {"127.0.0.1", 9000}},
      {"[::1]", port(9000), {"::1", 9000}},
      {"", port(0), {"", 80}},
      {"127.0.0.1:7000", port(0), {"127.0.0.1", 7000}},
      {":7000", port(0), {"", 7000}},
      {"[::1]:7000", port(0), {"::1", 7000}},
      {"127.0.0.1:0", port(0), {"127.0.0.1", 0}},
  };
  for (const auto& c : cases) {
    const auto chosen = ChooseListenAddress(c.http_addr, c.setting);
    ASSERT_TRUE(chosen.has_value()) << c.http_addr;
    EXPECT_EQ(*chosen, c.expected) << c.http_addr;
  }
}

TEST(WebListenAddress, RefusesWhatCannotBeListenedOn) {
  const auto port = [](std::int64_t value) { return std::expected<std::int64_t, Error>(value); };
  EXPECT_EQ(ChooseListenAddress("", port(-1)).error().message, "listen tcp :-1: invalid port");
  EXPECT_EQ(ChooseListenAddress("", port(65536)).error().message, "listen tcp :65536: invalid port");
  EXPECT_EQ(ChooseListenAddress("127.0.0.1", port(0)).error().message, "listen tcp 127.0.0.1: missing port in address");
  EXPECT_EQ(ChooseListenAddress("[::1]", port(0)).error().message, "listen tcp [::1]: missing port in address");
  EXPECT_EQ(ChooseListenAddress("host:http", port(0)).error().message, "listen tcp host:http: invalid port");
  EXPECT_EQ(ChooseListenAddress("host:70000", port(0)).error().message, "listen tcp host:70000: invalid port");
}

TEST(WebListenAddress, DescribesIpv6HostsInBrackets) {
  EXPECT_EQ(Describe({"", 8080}), ":8080");
  EXPECT_EQ(Describe({"127.0.0.1", 80}), "127.0.0.1:80");
  EXPECT_EQ(Describe({"::1", 80}), "[::1]:80");
}

}  // namespace
}  // namespace brindle::platform::web
