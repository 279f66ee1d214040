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

// Every head has its own field list: two connections of one thread read their requests side by
// side, and one's fields never show in the other's.
TEST(WebRequestHead, HeadsReadSideBySideKeepTheirOwnFields) {
  RequestHead first;
  first.Start("POST", "/index/reset", 11);
  first.AddField("Sec-Fetch-Site", "cross-site");
  RequestHead second;
  second.Start("HEAD", "/", 10);
  for (int i = 0; i < 20; ++i)
    second.AddField("X-Many-" + std::to_string(i), std::to_string(i));  // past the inline ones

  EXPECT_EQ(first.Method(), "POST");
  EXPECT_EQ(first.Header("sec-fetch-site"), "cross-site");
  EXPECT_EQ(first.Header("X-Many-0"), "");
  EXPECT_TRUE(second.IsHead());
  EXPECT_EQ(second.Version(), 10);
  EXPECT_EQ(second.Header("Sec-Fetch-Site"), "");
  EXPECT_EQ(second.Header("x-many-0"), "0");
  EXPECT_EQ(second.Header("X-Many-19"), "19");
}

// A request split over two reads: what was parsed from the first must survive the buffer's
// reuse by the second.
TEST(WebRequestHead, KeptPartsOutliveTheBytesTheyWereParsedFrom) {
  RequestHead head;
  std::string first = "GET/index/aclHost127.0.0.1";
  head.SetSource(first);
  head.Start(std::string_view(first).substr(0, 3), std::string_view(first).substr(3, 10), 11);
  head.AddField(std::string_view(first).substr(13, 4), std::string_view(first).substr(17));
  head.Keep();
  first.assign(first.size(), '#');

  std::string second = "RangeCookiea=b";
  head.SetSource(second);
  head.AddField(std::string_view(second).substr(0, 5), "");
  head.AddField(std::string_view(second).substr(5, 6), std::string_view(second).substr(11));
  head.Keep();  // kept again: the parts kept before stay, the new ones are copied
  second.assign(second.size(), '#');

  EXPECT_EQ(head.Method(), "GET");
  EXPECT_EQ(head.Target(), "/index/acl");
  EXPECT_EQ(head.Header("host"), "127.0.0.1");
  EXPECT_EQ(head.Header("cookie"), "a=b");
  EXPECT_EQ(head.Header("Range"), "");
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
