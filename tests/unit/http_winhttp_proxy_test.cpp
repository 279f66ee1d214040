#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/winhttp_proxy.h"

namespace brindle::platform::http {
namespace {

TEST(HttpParseWinHttpProxy, NamesTheServerAndDecodesTheCredentials) {
  struct Case {
    std::string url;
    std::string host_port;
    std::string user;
    std::string password;
  };
  const std::vector<Case> cases = {
      {"http://proxy:3128", "proxy:3128", "", ""},
      {"HTTP://proxy:3128", "proxy:3128", "", ""},
      {"Http://proxy:3128/", "proxy:3128", "", ""},
      {"proxy:3128", "proxy:3128", "", ""},
      {"proxy", "proxy:80", "", ""},
      {"http://proxy", "proxy:80", "", ""},
      {"http://proxy:", "proxy:80", "", ""},
      {"http://proxy.example.com:08080/path?q#f", "proxy.example.com:8080", "", ""},
      {"http://10.0.0.1:3128", "10.0.0.1:3128", "", ""},
      {"http://[fd12::1]:3128", "[fd12::1]:3128", "", ""},
      {"http://[::1]", "[::1]:80", "", ""},
      {"http://user:secret@proxy:3128", "proxy:3128", "user", "secret"},
      {"user:secret@proxy:3128", "proxy:3128", "user", "secret"},
      {"http://user@proxy:3128", "proxy:3128", "user", ""},
      {"http://user:@proxy:3128", "proxy:3128", "user", ""},
      {"http://:secret@proxy:3128", "proxy:3128", "", "secret"},
      {"http://@proxy:3128", "proxy:3128", "", ""},
      {"http://dom%5Cuser:p%40ss%3Aw%2Fo+rd%25@proxy:3128", "proxy:3128", "dom\\user", "p@ss:w/o+rd%"},
      {"http://a:b:c@proxy", "proxy:80", "a", "b:c"},
      {"http://u:p@q@proxy", "proxy:80", "u", "p@q"},
      // "用户" and "密", in UTF-8.
      {"http://%E7%94%A8%E6%88%B7:%E5%AF%86@[fd12::1]:8080", "[fd12::1]:8080", "用户", "密"},
  };
  for (const auto& c : cases) {
    const auto proxy = ParseWinHttpProxy(c.url);
    ASSERT_TRUE(proxy.has_value()) << c.url << ": " << proxy.error().message;
    EXPECT_EQ(proxy->host_port, c.host_port) << c.url;
    EXPECT_EQ(proxy->user, c.user) << c.url;
    EXPECT_EQ(proxy->password, c.password) << c.url;
    EXPECT_EQ(proxy->HasCredentials(), !c.user.empty() || !c.password.empty()) << c.url;
  }
}

TEST(HttpParseWinHttpProxy, RefusesSchemesThatWinHttpCannotSpeak) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://proxy:3128", "https"},   {"HTTPS://proxy:3128", "https"},     {"socks4://s:1080", "socks4"},
      {"socks4a://s:1080", "socks4a"},   {"socks5://u:p@s:1080", "socks5"},   {"SOCKS5H://s:1080", "socks5h"},
      {"ftp://proxy", "ftp"},            {"httpx://proxy", "httpx"},
  };
  for (const auto& [url, scheme] : cases) {
    const auto proxy = ParseWinHttpProxy(url);
    ASSERT_FALSE(proxy.has_value()) << url;
    EXPECT_EQ(proxy.error().kind, ErrorKind::Send) << url;
    EXPECT_EQ(proxy.error().message, "proxy scheme \"" + scheme + "\" is not supported") << url;
  }
}

TEST(HttpParseWinHttpProxy, RefusesMalformedUrlsWithoutShowingThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid proxy URL \"\": no host"},
      {"http://", "invalid proxy URL \"http://\": no host"},
      {"http://:3128", "invalid proxy URL \"http://:3128\": no host"},
      {"http://user:secret@", "invalid proxy URL \"http://user:xxxxx@\": no host"},
      {"://proxy", "invalid proxy URL \"://proxy\": missing scheme"},
      {"http://proxy:x", "invalid proxy URL \"http://proxy:x\": invalid port \":x\""},
      {"http://proxy:0", "invalid proxy URL \"http://proxy:0\": invalid port \":0\""},
      {"http://proxy:65536", "invalid proxy URL \"http://proxy:65536\": invalid port \":65536\""},
      {"http://u:secret@proxy:99999999999999999999",
       "invalid proxy URL \"http://u:xxxxx@proxy:99999999999999999999\": invalid port \":99999999999999999999\""},
      {"http://fd12::1:3128", "invalid proxy URL \"http://fd12::1:3128\": invalid port \"::1:3128\""},
      {"http://[fd12::1", "invalid proxy URL \"http://[fd12::1\": missing ']' in host"},
      {"http://[fd12::1]x", "invalid proxy URL \"http://[fd12::1]x\": invalid port \"x\""},
      {"http://[10.0.0.1]:80", "invalid proxy URL \"http://[10.0.0.1]:80\": malformed IPv6 address"},
      {"http://[zz::1]:80", "invalid proxy URL \"http://[zz::1]:80\": malformed IPv6 address"},
      {"http://u:s%zzt@proxy",
       "invalid proxy URL \"http://u:xxxxx@proxy\": malformed percent escape in the user name or password"},
      {"http://u%4:secret@proxy",
       "invalid proxy URL \"http://u%4:xxxxx@proxy\": malformed percent escape in the user name or password"},
      {"http://pro%78y:80", "invalid proxy URL \"http://pro%78y:80\": invalid host \"pro%78y\""},
      {"http://a,b:80", "invalid proxy URL \"http://a,b:80\": invalid host \"a,b\""},
      {"http://prox y:80", "invalid proxy URL \"http://prox y:80\": blank or control character"},
      {"http://u:se cret@proxy", "invalid proxy URL \"http://u:xxxxx@proxy\": blank or control character"},
      {"http://proxy\n", "invalid proxy URL \"http://proxy\\x0a\": blank or control character"},
  };
  for (const auto& [url, message] : cases) {
    const auto proxy = ParseWinHttpProxy(url);
    ASSERT_FALSE(proxy.has_value()) << url;
    EXPECT_EQ(proxy.error().kind, ErrorKind::Send) << url;
    EXPECT_EQ(proxy.error().message, message) << url;
  }
}

}  // namespace
}  // namespace brindle::platform::http
