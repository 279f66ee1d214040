#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/url.h"

namespace brindle::platform::http {
namespace {

TEST(HttpCheckUrl, AcceptsWellFormedUrlsAndNamesTheFaultOfOthers) {
  struct Case {
    std::string url;
    std::string error;  // empty when the URL passes
  };
  const std::vector<Case> cases = {
      {"http://mc.example.com/api/acl", ""},
      {"https://mc.example.com:8443/api/acl?x=%20y", ""},
      {"http://[::1]:8080/", ""},
      {"http://host:/", ""},
      {"mc.example.com/api/acl", ""},
      {"ftp://mc.example.com/", ""},
      {"http://host:80a/", R"(无法解析 URL "http://host:80a/"：主机后的端口 ":80a" 无效)"},
      {"http://host:-1/", R"(无法解析 URL "http://host:-1/"：主机后的端口 ":-1" 无效)"},
      {"http://[::1]x/", R"(无法解析 URL "http://[::1]x/"：主机后的端口 "x" 无效)"},
      {"http://[::1/", R"(无法解析 URL "http://[::1/"：主机的 IPv6 地址缺少右方括号“]”)"},
      {"http://host/a%zz", R"(无法解析 URL "http://host/a%zz"：URL 转义 "%zz" 无效（% 后应为两位十六进制数）)"},
      {"http://host/a%2", R"(无法解析 URL "http://host/a%2"：URL 转义 "%2" 无效（% 后应为两位十六进制数）)"},
      {"http://host/?q=%g1&r=2",
       R"(无法解析 URL "http://host/?q=%g1&r=2"：URL 转义 "%g1" 无效（% 后应为两位十六进制数）)"},
      {"http://ho%st/", R"(无法解析 URL "http://ho%st/"：URL 转义 "%st" 无效（% 后应为两位十六进制数）)"},
      {"http://host/\r\nX: y", R"(无法解析 URL "http://host/\x0d\x0aX: y"：URL 中有控制字符)"},
      {":foo", R"(无法解析 URL ":foo"：缺少协议名（URL 应以 http:// 或 https:// 开头）)"},
      // The user info never shows, and neither does a malformed escape inside it.
      {"http://user:pw@host:80a/", R"(无法解析 URL "http://***@host:80a/"：主机后的端口 ":80a" 无效)"},
      {"http://user:p%zzw@host/", R"(无法解析 URL "http://***@host/"：用户信息（用户名或密码）中有无效的 URL 转义)"},
      {"http://user:pw@host/a%zz",
       R"(无法解析 URL "http://***@host/a%zz"：URL 转义 "%zz" 无效（% 后应为两位十六进制数）)"},
      {"http://user:pw@host/\n", R"(无法解析 URL "http://***@host/\x0a"：URL 中有控制字符)"},
  };
  for (const auto& [url, error] : cases) {
    const auto checked = CheckUrl(url);
    if (error.empty()) {
      EXPECT_TRUE(checked.has_value()) << url << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << url;
    EXPECT_EQ(checked.error().kind, ErrorKind::kInvalidUrl) << url;
    EXPECT_EQ(checked.error().message, error);
  }
}

TEST(HttpParseUrl, SplitsOutWhatTheTransportsNeed) {
  struct Case {
    std::string url, scheme, host, port, target, port_or_default;
  };
  const std::vector<Case> cases = {
      {"HTTP://user:pw@Mc.Example.com:81/p/q?x=1#frag", "http", "Mc.Example.com", "81", "/p/q?x=1", "81"},
      {"https://mc.example.com", "https", "mc.example.com", "", "/", "443"},
      {"http://[::1]/acl", "http", "::1", "", "/acl", "80"},
      {"http://h?x", "http", "h", "", "/?x", "80"},
      {"mc.example.com/api", "", "", "", "mc.example.com/api", "80"},
  };
  for (const auto& c : cases) {
    const auto url = ParseUrl(c.url);
    ASSERT_TRUE(url.has_value()) << c.url;
    EXPECT_EQ(url->scheme, c.scheme) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->PortOrDefault(), c.port_or_default) << c.url;
  }
}

TEST(HttpMaskUserInfo, HidesTheUserNameAndPasswordBeforeTheHost) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pass@mc.example/api/acl", "https://***@mc.example/api/acl"},
      {"http://user@mc.example/", "http://***@mc.example/"},
      {"http://:pw@mc.example", "http://***@mc.example"},
      {"http://us@er:p@ss@mc.example:81/p?q=@x#@y", "http://***@mc.example:81/p?q=@x#@y"},
      {"HTTP://user:pw@[::1]:8080/", "HTTP://***@[::1]:8080/"},
      {"//user:pw@mc.example/", "//***@mc.example/"},
      {"user:pw@mc.example/api/acl", "***@mc.example/api/acl"},
      {"http:user:pw@mc.example/", "***@mc.example/"},
      {"http://mc.example/a@b", "http://mc.example/a@b"},
      {"http://mc.example/?to=a@b", "http://mc.example/?to=a@b"},
      {"http://mc.example#a@b", "http://mc.example#a@b"},
      {"http://mc.example:8080/api/", "http://mc.example:8080/api/"},
      {"mc.example/api", "mc.example/api"},
      {"/loop", "/loop"},
      {"", ""},
  };
  for (const auto& [url, masked] : cases) {
    EXPECT_EQ(MaskUserInfo(url), masked) << url;
  }
}

TEST(HttpResolveReference, ReadsLocationValuesAgainstTheCurrentUrl) {
  const std::string base = "http://mc.example.com/a/b?q=1";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/next", "http://mc.example.com/next"},       {"next", "http://mc.example.com/a/next"},
      {"../up?x=2", "http://mc.example.com/up?x=2"}, {"./c/./d/../e", "http://mc.example.com/a/c/e"},
      {"?x=2", "http://mc.example.com/a/b?x=2"},     {"", "http://mc.example.com/a/b?q=1"},
      {"#part", "http://mc.example.com/a/b?q=1"},    {"//other:81/p", "http://other:81/p"},
      {"https://other/p/../q", "https://other/q"},
  };
  for (const auto& [reference, expected] : cases) {
    EXPECT_EQ(ResolveReference(base, reference), expected) << reference;
  }
  EXPECT_EQ(ResolveReference("http://mc.example.com", "acl"), "http://mc.example.com/acl");
}

}  // namespace
}  // namespace brindle::platform::http
