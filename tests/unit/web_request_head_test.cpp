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
  head.Clear();  // an idle connection between the two requests
  head.Start("HEAD", "/", 10);

  EXPECT_EQ(head.Method(), "HEAD");
  EXPECT_TRUE(head.IsHead());
  EXPECT_EQ(head.Target(), "/");
  EXPECT_EQ(head.Version(), 10);
  EXPECT_EQ(head.Header("Sec-Fetch-Site"), "");
  head.AddField("Sec-Fetch-Site", "same-origin");
  EXPECT_EQ(head.Header("sec-fetch-site"), "same-origin");
}

// A request split over two reads: what was parsed from the first must survive the buffer's
// reuse by the second.
TEST(WebRequestHead, KeptPartsOutliveTheBytesTheyWereParsedFrom) {
  RequestHead head;
  std::string first = "GET/index/aclHost127.0.0.1";
  head.Start(std::string_view(first).substr(0, 3), std::string_view(first).substr(3, 10), 11);
  head.AddField(std::string_view(first).substr(13, 4), std::string_view(first).substr(17));
  head.Keep();
  first.assign(first.size(), '#');

  std::string second = "RangeCookiea=b";
  head.AddField(std::string_view(second).substr(0, 6).substr(0, 5), "");
  head.AddField(std::string_view(second).substr(5, 6), std::string_view(second).substr(11));
  head.Keep();  // kept again: the parts kept before and the new ones
  second.assign(second.size(), '#');
  // Another connection of the same thread parses its request meanwhile.
  RequestHead other;
  other.Start("POST", "/x", 11);
  other.AddField("Host", "elsewhere");

  EXPECT_EQ(head.Method(), "GET");
  EXPECT_EQ(head.Target(), "/index/acl");
  EXPECT_EQ(head.Header("host"), "127.0.0.1");
  EXPECT_EQ(head.Header("cookie"), "a=b");
  EXPECT_EQ(head.Header("Range"), "");
  EXPECT_EQ(other.Header("Host"), "elsewhere");

  head.Clear();
  EXPECT_EQ(head.Method(), "");
  EXPECT_EQ(head.Header("host"), "");
}

// A folded field's value is joined by the parser in a buffer of its own, gone once the field is
// handed over; the head keeps its own copy of such a part, and views of the rest.
TEST(WebRequestHead, CopiesOnlyWhatLiesOutsideTheBytesBeingParsed) {
  const std::string source = "GET/static/a.jsHost127.0.0.1";
  RequestHead head;
  head.SetSource(source);
  head.Start(std::string_view(source).substr(0, 3), std::string_view(source).substr(3, 12), 11);
  head.AddField(std::string_view(source).substr(15, 4), std::string_view(source).substr(19));
  {
    std::string joined = "bytes=0-1, 5-8";  // where the parser would have joined the folded value
    head.AddField("Range", joined);
    joined.assign(joined.size(), '#');
  }
  EXPECT_EQ(head.Header("Range"), "bytes=0-1, 5-8");
  EXPECT_EQ(head.Target(), "/static/a.js");
  EXPECT_EQ(head.Target().data(), source.data() + 3);  // a view, not a copy
  EXPECT_EQ(head.Header("Host").data(), source.data() + 19);
}

}  // namespace
}  // namespace brindle::platform::web
