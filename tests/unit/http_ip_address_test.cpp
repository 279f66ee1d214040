#include "platform/http/ip_address.h"

#include <gtest/gtest.h>

#include <string_view>

namespace brindle::platform::http {
namespace {

TEST(IpAddressText, DottedForIpv4AndTheShortestFormForIpv6) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"::", "::"},
      {"fe80::1", "fe80::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"1::", "1::"},
      {"fd00:0:0:5::", "fd00:0:0:5::"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(FormatIp(ParseIp(text).value()), shown) << text;
}

TEST(NetworkList, AddressesAndBlocksWithBlanksAndEveryBadEntryRefused) {
  const auto list = ParseNetworkList(" 10.0.0.5 ,10.1.0.0/16,\tfd00::/8 ");
  ASSERT_TRUE(list.has_value()) << list.error().message;
  ASSERT_EQ(list->size(), 3u);
  const std::pair<std::string_view, bool> members[] = {
      {"10.0.0.5", true}, {"10.0.0.4", false}, {"10.1.255.255", true},    {"10.2.0.0", false},
      {"fd00::9", true},  {"fe00::9", false},  {"::ffff:10.0.0.5", true},
  };
  for (const auto& [address, inside] : members)
    EXPECT_EQ(AnyContains(*list, ParseIp(address).value()), inside) << address;

  EXPECT_EQ(ParseNetworkList("").value().size(), 0u);
  EXPECT_EQ(ParseNetworkList("  ").value().size(), 0u);
  for (const std::string_view bad : {"10.0.0.5,", ",10.0.0.5", "10.0.0.5,,10.0.0.6", "pc-01", "10.0.0.0/33",
                                     "10.0.0.5 10.0.0.6", "[::1]", "10.0.0.0/"}) {
    const auto refused = ParseNetworkList(bad);
    EXPECT_FALSE(refused.has_value()) << bad;
  }
  EXPECT_EQ(ParseNetworkList("10.0.0.5, pc-01").error().message, "“pc-01”既不是 IP 地址，也不是地址段");
}

}  // namespace
}  // namespace brindle::platform::http
