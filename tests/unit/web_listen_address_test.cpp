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
  const struct {
    std::string_view http_addr;
    std::int64_t port;
    std::string message;
  } cases[] = {
      {"", -1, "无法在 :-1 上监听：端口 -1 无效（HttpPort 应为 0 到 65535 之间的整数）"},
      {"", 65536, "无法在 :65536 上监听：端口 65536 无效（HttpPort 应为 0 到 65535 之间的整数）"},
      {"127.0.0.1", 0, "无法在 127.0.0.1 上监听：地址中没有端口（HttpPort 为 0 时，HTTPAddr 须带端口，如 :8080）"},
      {"[::1]", 0, "无法在 [::1] 上监听：地址中没有端口（HttpPort 为 0 时，HTTPAddr 须带端口，如 :8080）"},
      {"host:http", 0, "无法在 host:http 上监听：端口无效（应为 0 到 65535 之间的整数）"},
      {"host:70000", 0, "无法在 host:70000 上监听：端口无效（应为 0 到 65535 之间的整数）"},
  };
  for (const auto& c : cases) {
    const auto chosen = ChooseListenAddress(c.http_addr, port(c.port));
    ASSERT_FALSE(chosen.has_value()) << c.http_addr << " " << c.port;
    EXPECT_EQ(chosen.error().message, c.message);
  }
}

TEST(WebListenAddress, DescribesIpv6HostsInBrackets) {
  EXPECT_EQ(Describe({"", 8080}), ":8080");
  EXPECT_EQ(Describe({"127.0.0.1", 80}), "127.0.0.1:80");
  EXPECT_EQ(Describe({"::1", 80}), "[::1]:80");
}

}  // namespace
}  // namespace brindle::platform::web
