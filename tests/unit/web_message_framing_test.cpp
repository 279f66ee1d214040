#include "platform/web/message_framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brindle::platform::web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::optional<int> Judge(int version, std::string_view target, const Fields& fields) {
  MessageFraming framing(version, target);
  for (const auto& [name, value] : fields) framing.AddField(name, value);
  return framing.Refusal();
}

TEST(WebMessageFraming, RefusesHeadsThatHopsCouldReadDifferently) {
  struct Case {
    std::string what;
    int version;
    std::string target;
    Fields fields;
    std::optional<int> refusal;
  };
  const Fields host = {{"Host", "127.0.0.1:8080"}};
  const auto with_host = [&host](Fields more) {
    more.insert(more.begin(), host.begin(), host.end());
    return more;
  };
  const Case cases[] = {
      {"plain", 11, "/index/acl", host, std::nullopt},
      {"chunked", 11, "/", with_host({{"Transfer-Encoding", "chunked"}}), std::nullopt},
      {"chunked in any case, empty elements", 11, "/", with_host({{"transfer-encoding", " , CHUNKED ,"}}),
       std::nullopt},
      {"one length", 11, "/", with_host({{"Content-Length", "5"}}), std::nullopt},
      {"HTTP/1.0 without Host", 10, "/", {}, std::nullopt},
      {"empty Host", 11, "/", {{"Host", ""}}, std::nullopt},
      {"bracketed IPv6 Host", 11, "/", {{"Host", "[::1]:8080"}}, std::nullopt},

      {"no Host", 11, "/", {}, 400},
      {"two Hosts", 11, "/", {{"Host", "a"}, {"host", "a"}}, 400},
      {"two Hosts in HTTP/1.0", 10, "/", {{"Host", "a"}, {"Host", "b"}}, 400},
      {"Host with a blank", 11, "/", {{"Host", "a b"}}, 400},
      {"Host with user information", 11, "/", {{"Host", "user@a"}}, 400},
      {"Host with a path", 11, "/", {{"Host", "a/b"}}, 400},
      {"Host with a bad port", 11, "/", {{"Host", "a:80x"}}, 400},
      {"Host with an open bracket", 11, "/", {{"Host", "[::1"}}, 400},
      {"IPv4-mapped IPv6 Host", 11, "/", {{"Host", "[::ffff:127.0.0.1]"}}, std::nullopt},
      {"future IP literal Host", 11, "/", {{"Host", "[v1.fe80::a+en1]:80"}}, std::nullopt},
      {"bracketed IPv4 Host", 11, "/", {{"Host", "[127.0.0.1]"}}, 400},
      {"bracketed Host that is no address", 11, "/", {{"Host", "[zz]"}}, 400},
      {"bracketed Host with a bad group", 11, "/", {{"Host", "[::-1]"}}, 400},
      {"bracketed Host with two gaps", 11, "/", {{"Host", "[::1::2]:8080"}}, 400},
      {"bracketed Host with a zone", 11, "/", {{"Host", "[fe80::1%25eth0]"}}, 400},
      {"empty future IP literal", 11, "/", {{"Host", "[v1.]"}}, 400},

      {"unknown coding", 11, "/", with_host({{"Transfer-Encoding", "xchunked"}}), 501},
      {"gzip", 11, "/", with_host({{"Transfer-Encoding", "gzip"}}), 501},
      {"identity", 11, "/", with_host({{"Transfer-Encoding", "identity"}}), 501},
      {"gzip then chunked", 11, "/", with_host({{"Transfer-Encoding", "gzip, chunked"}}), 501},
      {"gzip then chunked in two fields", 11, "/",
       with_host({{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}), 501},
      {"chunked not last", 11, "/", with_host({{"Transfer-Encoding", "chunked, identity"}}), 400},
      {"chunked twice", 11, "/", with_host({{"Transfer-Encoding", "chunked, chunked"}}), 400},
      {"chunked twice in two fields", 11, "/",
       with_host({{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}), 400},
      {"chunked with a parameter", 11, "/", with_host({{"Transfer-Encoding", "chunked;x=1"}}), 400},
      {"no coding at all", 11, "/", with_host({{"Transfer-Encoding", " , "}}), 400},
      {"not a token", 11, "/", with_host({{"Transfer-Encoding", "chun ked"}}), 400},
      {"length and coding", 11, "/", with_host({{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}), 400},
      {"coding and length", 11, "/", with_host({{"Transfer-Encoding", "gzip"}, {"Content-Length", "5"}}), 400},
      {"coding in HTTP/1.0", 10, "/", {{"Transfer-Encoding", "chunked"}}, 400},

      {"absolute form", 11, "http://evil.example/index/reset", host, std::nullopt},
      {"absolute form with port, any case", 11, "HTTPS://a.example:8443?x", host, std::nullopt},
      {"absolute form without Host", 11, "http://a.example/", {}, 400},
      {"absolute form with empty host", 11, "http:///index/test", host, 400},
      {"absolute form with user information", 11, "http://user@a.example/", host, 400},
  };
  for (const Case& c : cases) EXPECT_EQ(Judge(c.version, c.target, c.fields), c.refusal) << c.what;
}

TEST(WebMessageFraming, AClientWaitsForContinueOnlyWhenItSaysSoInHttp11) {
  const auto expects = [](int version, std::string_view value) {
    MessageFraming framing(version, "/");
    framing.AddField("Host", "x");
    framing.AddField("Expect", value);
    return framing.ExpectsContinue();
  };
  EXPECT_TRUE(expects(11, "100-continue"));
  EXPECT_TRUE(expects(11, " 100-Continue "));
  EXPECT_FALSE(expects(10, "100-continue"));
  EXPECT_FALSE(expects(11, "something-else"));
  MessageFraming silent(11, "/");
  silent.AddField("Host", "x");
  EXPECT_FALSE(silent.ExpectsContinue());
}

TEST(WebMessageFraming, TheAbsoluteFormNamesItsAuthority) {
  EXPECT_EQ(AbsoluteFormAuthority("http://evil.example/index/reset"), "evil.example");
  EXPECT_EQ(AbsoluteFormAuthority("Http://[::1]:8080?q"), "[::1]:8080");
  EXPECT_EQ(AbsoluteFormAuthority("https://a.example"), "a.example");
  EXPECT_EQ(AbsoluteFormAuthority("/index/acl"), std::nullopt);
  EXPECT_EQ(AbsoluteFormAuthority("*"), std::nullopt);
  EXPECT_EQ(AbsoluteFormAuthority("ftp://a.example/"), std::nullopt);
}

}  // namespace
}  // namespace brindle::platform::web
