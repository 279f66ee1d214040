#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/web/request_head.h"

namespace brindle::platform::web {
namespace {

TEST(WebRequestHead, FindsFieldsByNameInAnyCaseAndTheFirstOfTwins) {
  RequestHead head;
  head.Start("GET", "/index/acl?x=1", 11);
  head.AddField("Host", "127.0.0.1:8080");
  head.AddField("If-Modified-Since", "Tue, 15 Dec 2026 10:00:00 GMT");
  head.AddField("X-Twin", "first");
  head.AddField("x-twin", "second");
  head.AddField("Empty", "");

  EXPECT_EQ(head.Method(), "GET");
  EXPECT_EQ(head.Target(), "/index/acl?x=1");
  EXPECT_EQ(head.Version(), 11);
  EXPECT_FALSE(head.IsHead());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Host", "127.0.0.1:8080"},
      {"host", "127.0.0.1:8080"},
      {"IF-MODIFIED-SINCE", "Tue, 15 Dec 2026 10:00:00 GMT"},
      {"X-Twin", "first"},
      {"Empty", ""},
      {"Hos", ""},
      {"Hostname", ""},
      {"Range", ""},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(head.Header(name), value) << name;
}

TEST(WebRequestHead, ANewRequestForgetsTheFieldsOfTheOneBefore) {
  RequestHead head;
  head.Start("POST", "/index/reset", 11);
  head.AddField("Sec-Fetch-Site", "cross-site");
  head.ReleaseIfLarger(0);  // an idle connection between the two requests
  head.Start("HEAD", "/", 10);

  EXPECT_EQ(head.Method(), "HEAD");
  EXPECT_TRUE(head.IsHead());
  EXPECT_EQ(head.Target(), "/");
  EXPECT_EQ(head.Version(), 10);
  EXPECT_EQ(head.Header("Sec-Fetch-Site"), "");
  head.AddField("Sec-Fetch-Site", "same-origin");
  EXPECT_EQ(head.Header("sec-fetch-site"), "same-origin");
}

}  // namespace
}  // namespace brindle::platform::web
