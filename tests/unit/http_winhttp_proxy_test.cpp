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
      {"https://proxy:3128", "https"}, {"HTTPS://proxy:3128", "https"},   {"socks4://s:1080", "socks4"},
      {"socks4a://s:1080", "socks4a"}, {"socks5://u:p@s:1080", "socks5"}, {"SOCKS5H://s:1080", "socks5h"},
      {"ftp://proxy", "ftp"},          {"httpx://proxy", "httpx"},
  };
  for (const auto& [url, scheme] : cases) {
    const auto proxy = ParseWinHttpProxy(url);
    ASSERT_FALSE(proxy.has_value()) << url;
    EXPECT_EQ(proxy.error().kind, ErrorKind::kSendFailed) << url;
    EXPECT_EQ(proxy.error().message, "不支持代理协议 \"" + scheme + "\"（WinHTTP 只能通过 http 代理）") << url;
  }
}

TEST(HttpParseWinHttpProxy, RefusesMalformedUrlsWithoutShowingThePassword) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "代理 URL \"\" 有误：缺少主机名"},
      {"http://", "代理 URL \"http://\" 有误：缺少主机名"},
      {"http://:3128", "代理 URL \"http://:3128\" 有误：缺少主机名"},
      {"http://user:secret@", "代理 URL \"http://user:xxxxx@\" 有误：缺少主机名"},
      {"://proxy", "代理 URL \"://proxy\" 有误：“://”前缺少协议名"},
      {"http://proxy:x", "代理 URL \"http://proxy:x\" 有误：端口 \":x\" 无效"},
      {"http://proxy:0", "代理 URL \"http://proxy:0\" 有误：端口 \":0\" 无效"},
      {"http://proxy:65536", "代理 URL \"http://proxy:65536\" 有误：端口 \":65536\" 无效"},
      {"http://u:secret@proxy:99999999999999999999",
       "代理 URL \"http://u:xxxxx@proxy:99999999999999999999\" 有误：端口 \":99999999999999999999\" 无效"},
      {"http://fd12::1:3128", "代理 URL \"http://fd12::1:3128\" 有误：端口 \"::1:3128\" 无效"},
      {"http://[fd12::1", "代理 URL \"http://[fd12::1\" 有误：主机的 IPv6 地址缺少右方括号“]”"},
      {"http://[fd12::1]x", "代理 URL \"http://[fd12::1]x\" 有误：端口 \"x\" 无效"},
      {"http://[10.0.0.1]:80", "代理 URL \"http://[10.0.0.1]:80\" 有误：IPv6 地址无效"},
      {"http://[zz::1]:80", "代理 URL \"http://[zz::1]:80\" 有误：IPv6 地址无效"},
      {"http://u:s%zzt@proxy", "代理 URL \"http://u:xxxxx@proxy\" 有误：用户名或密码中有无效的百分号转义"},
      {"http://u%4:secret@proxy", "代理 URL \"http://u%4:xxxxx@proxy\" 有误：用户名或密码中有无效的百分号转义"},
      {"http://pro%78y:80", "代理 URL \"http://pro%78y:80\" 有误：主机名 \"pro%78y\" 无效"},
      {"http://a,b:80", "代理 URL \"http://a,b:80\" 有误：主机名 \"a,b\" 无效"},
      {"http://prox y:80", "代理 URL \"http://prox y:80\" 有误：含有空白或控制字符"},
      {"http://u:se cret@proxy", "代理 URL \"http://u:xxxxx@proxy\" 有误：含有空白或控制字符"},
      {"http://proxy\n", "代理 URL \"http://proxy\\x0a\" 有误：含有空白或控制字符"},
  };
  for (const auto& [url, message] : cases) {
    const auto proxy = ParseWinHttpProxy(url);
    ASSERT_FALSE(proxy.has_value()) << url;
    EXPECT_EQ(proxy.error().kind, ErrorKind::kSendFailed) << url;
    EXPECT_EQ(proxy.error().message, message) << url;
  }
}

}  // namespace
}  // namespace brindle::platform::http
