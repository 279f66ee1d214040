#include <gtest/gtest.h>

#include <map>

#include "platform/http/client.h"
#include "platform/http/ip_address.h"

namespace brindle::platform::http {
namespace {

Environment EnvironmentOf(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
}

TEST(HttpChooseProxy, FollowsTheProxyVariables) {
  struct Case {
    std::string name;
    std::string url;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> proxy;
  };
  const std::string p = "http://proxy:3128";
  const std::vector<Case> cases = {
      {"empty environment", "http://mc.example.com/", {}, std::nullopt},
      {"http upper", "http://mc.example.com/", {{"HTTP_PROXY", p}}, p},
      {"http lower", "http://mc.example.com/", {{"http_proxy", p}}, p},
      {"upper wins", "http://mc.example.com/", {{"HTTP_PROXY", p}, {"http_proxy", "http://other:1"}}, p},
      {"https upper", "https://mc.example.com/", {{"HTTPS_PROXY", p}}, p},
      {"https lower", "https://mc.example.com/", {{"https_proxy", p}}, p},
      {"https ignores HTTP_PROXY", "https://mc.example.com/", {{"HTTP_PROXY", p}}, std::nullopt},
      {"http ignores HTTPS_PROXY", "http://mc.example.com/", {{"HTTPS_PROXY", p}}, std::nullopt},
      {"CGI ignores HTTP_PROXY", "http://mc.example.com/", {{"HTTP_PROXY", p}, {"REQUEST_METHOD", "GET"}}, std::nullopt},
      {"CGI keeps HTTPS_PROXY", "https://mc.example.com/", {{"HTTPS_PROXY", p}, {"REQUEST_METHOD", "GET"}}, p},
      {"value without scheme", "http://mc.example.com/", {{"HTTP_PROXY", "proxy:3128"}}, p},
      {"value with its scheme", "https://mc.example.com/", {{"HTTPS_PROXY", "socks5://s:1080"}}, "socks5://s:1080"},
      {"no scheme in url", "mc.example.com/api", {{"HTTP_PROXY", p}}, std::nullopt},
      {"invalid url", "http://mc.example.com:8x/", {{"HTTP_PROXY", p}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseProxy(c.url, EnvironmentOf(c.env)), c.proxy) << c.name;
}

TEST(HttpChooseProxy, NoProxyEntriesAndLoopbackBypassTheProxy) {
  struct Case {
    std::string url;
    std::string no_proxy;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"http://mc.example.com/", "mc.example.com", false},
      {"http://MC.Example.COM/", "mc.example.com", false},
      {"http://mc.example.com/", "MC.EXAMPLE.COM", false},
      {"http://a.example.com/", "example.com", false},
      {"http://example.com/", "example.com", false},
      {"http://a.example.com/", ".example.com", false},
      {"http://example.com/", ".example.com", true},
      {"http://a.example.com/", "*.example.com", false},
      {"http://badexample.com/", "example.com", true},
      {"http://example.com.evil/", "example.com", true},
      {"http://mc.example.com/", " other.org , mc.example.com ,", false},
      {"http://mc.example.com/", "other.org,,", true},
      {"http://mc.example.com/", "*", false},
      {"http://10.1.2.3/", "10.1.2.3", false},
      {"http://10.1.2.4/", "10.1.2.3", true},
      {"http://10.200.1.1/", "10.0.0.0/8", false},
      {"http://11.0.0.1/", "10.0.0.0/8", true},
      {"http://mc.example.com/", "10.0.0.0/8", true},
      {"http://[fd12::1]/", "fd00::/8", false},
      {"http://[fe80::1]/", "fd00::/8", true},
      {"http://[fd12::1]/", "fd12::1", false},
      {"http://[fd12::1]:8080/", "[fd12::1]:8080", false},
      {"https://mc.example.com:8443/", "mc.example.com:8443", false},
      {"https://mc.example.com/", "mc.example.com:8443", true},
      {"https://mc.example.com/", "mc.example.com:443", false},
      {"http://10.1.2.3:81/", "10.1.2.3:80", true},
      {"http://localhost:8080/", "", false},
      {"http://LOCALHOST/", "", false},
      {"http://127.0.0.1:9/", "", false},
      {"http://127.5.6.7/", "", false},
      {"http://[::1]:8080/", "", false},
      {"http://[::ffff:127.0.0.1]/", "", false},
      {"http://128.0.0.1/", "", true},
  };
  for (const auto& [url, no_proxy, proxied] : cases) {
    for (const std::string variable : {"NO_PROXY", "no_proxy"}) {
      const auto env = EnvironmentOf({{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"}, {variable, no_proxy}});
      EXPECT_EQ(ChooseProxy(url, env).has_value(), proxied) << url << " with " << variable << "=" << no_proxy;
    }
  }
}

TEST(HttpIpAddress, ParsesBothFamiliesAndRejectsLookAlikes) {
  const std::vector<std::string> valid = {"0.0.0.0", "10.1.2.3", "255.255.255.255", "::", "::1", "fd12::1",
                                          "1:2:3:4:5:6:7:8", "::ffff:10.1.2.3", "1::8", "a:b:c:d:e:f:1.2.3.4"};
  for (const auto& text : valid) EXPECT_TRUE(ParseIp(text).has_value()) << text;
  const std::vector<std::string> invalid = {"", "10.1.2", "10.1.2.3.4", "256.1.1.1", "01.1.1.1", "1.2.3.-4",
                                            "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9", "1::2::3", "12345::",
                                            "g::1", "example.com", "1.2.3.4::"};
  for (const auto& text : invalid) EXPECT_FALSE(ParseIp(text).has_value()) << text;
  EXPECT_EQ(ParseIp("::ffff:10.1.2.3"), ParseIp("10.1.2.3"));
  EXPECT_EQ(ParseIp("fd12:0:0::1"), ParseIp("fd12::1"));
  for (const std::string text : {"10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.0"}) {
    EXPECT_FALSE(ParseCidr(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace brindle::platform::http
