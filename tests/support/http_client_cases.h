// The exchanges that both HTTP clients, curl's on Linux and WinHTTP's on Windows, must carry out
// alike: one table of cases that each transport's suite runs against the fake server, so that
// the two stay in step.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/version.h"
#include "support/fake_mc.h"

namespace brindle::test::http_cases {

using namespace std::chrono_literals;

inline constexpr platform::ErrorKind kSend = platform::ErrorKind::kSendFailed;
inline constexpr platform::ErrorKind kRead = platform::ErrorKind::kReadFailed;

// The client settings a case sets; zero leaves the production value.
struct Limits {
  std::chrono::milliseconds deadline{0};
  std::size_t max_body = 0;
};

// What one call came to: a status and body, or a failure's kind and message.
struct Outcome {
  bool ok = false;
  int status = 0;
  std::string body = {};
  platform::ErrorKind kind = platform::ErrorKind::kGeneral;
  std::string message = {};
};

// What a request as the server saw it must show; the index counts from the case's first request.
struct Seen {
  std::size_t index = 0;
  std::string method = {};
  std::string target = {};
  std::string body = {};
  bool form_type = false;  // whether it still carries the form's Content-Type
};

// A transport under test: POSTs `body` to `url` `calls` times in turn on one client made with
// `limits`, with a form Content-Type and an Access-Token of `access_token`.
struct Transport {
  std::string access_token;
  std::function<std::vector<Outcome>(const std::string& url, const std::string& body, const Limits& limits, int calls)>
      post;
};

// In a Location and in an expected message, BASE stands for the fake server's base URL
// ("http://127.0.0.1:PORT/").
struct Case {
  std::string name;
  std::vector<Reply> replies;  // answered in turn, the last one repeating
  std::string path = "api/acl";
  std::string body = "a=1";
  Limits limits = {};
  int calls = 1;
  Outcome expected = {};             // the outcome of every call
  bool message_prefix_only = false;  // the failure message only starts with the expected one
  std::optional<std::size_t> requests = {};
  std::optional<std::size_t> connections = {};
  std::vector<Seen> seen = {};
  bool checks_first_request_headers = false;  // Content-Length, User-Agent and Accept-Encoding
  bool well_before_default_deadline = false;  // ends far below the 60 s of production
};

inline std::string WithBase(std::string text, const std::string& base) {
  for (auto at = text.find("BASE"); at != std::string::npos; at = text.find("BASE", at + base.size())) {
    text.replace(at, 4, base);
  }
  return text;
}

inline Outcome Response(int status, std::string body) {
  return {.ok = true, .status = status, .body = std::move(body)};
}
inline Outcome Failed(platform::ErrorKind kind, std::string message) {
  return {.kind = kind, .message = std::move(message)};
}

inline Reply Body(int status, std::string body, bool gzip = false) {
  return Reply{.status = status, .body = std::move(body), .gzip = gzip};
}
inline Reply Zipped(Reply reply) {
  reply.gzip = true;
  return reply;
}

inline std::vector<Case> Cases() {
  const std::string acl_body = FakeMc::AclReply("k1", 3600).body;
  const std::string zipped_body = FakeMc::AclReply("zipped", 30).body;
  std::vector<Reply> ten_redirects(10, FakeMc::Redirect(302, "/loop"));
  ten_redirects.push_back(Body(200, "end"));
  return {
      {.name = "PostArrivesWithItsHeadersAndBody",
       .replies = {FakeMc::AclReply("k1", 3600)},
       .path = "api/acl?v=1",
       .body = "a=1&b=2",
       .expected = Response(200, acl_body),
       .requests = 1,
       .seen = {{0, "POST", "/api/acl?v=1", "a=1&b=2", true}},
       .checks_first_request_headers = true},
      // Redirects: 301, 302 and 303 turn the POST into a GET without body or form type, 307 and
      // 308 repeat it; Locations resolve against the request's URL.
      {.name = "Redirect301ToAPath",
       .replies = {FakeMc::Redirect(301, "/moved"), Body(200, "done")},
       .expected = Response(200, "done"),
       .requests = 2,
       .seen = {{1, "GET", "/moved", "", false}}},
      {.name = "Redirect302ToAnAbsoluteUrl",
       .replies = {FakeMc::Redirect(302, "BASE/elsewhere?x=1"), Body(200, "done")},
       .expected = Response(200, "done"),
       .requests = 2,
       .seen = {{1, "GET", "/elsewhere?x=1", "", false}}},
      {.name = "Redirect303ToARelativeName",
       .replies = {FakeMc::Redirect(303, "other"), Body(200, "done")},
       .expected = Response(200, "done"),
       .requests = 2,
       .seen = {{1, "GET", "/api/other", "", false}}},
      {.name = "Redirect307RepeatsThePost",
       .replies = {FakeMc::Redirect(307, "/again"), Body(200, "done")},
       .expected = Response(200, "done"),
       .requests = 2,
       .seen = {{1, "POST", "/again", "a=1", true}}},
      {.name = "Redirect308ToAParentPath",
       .replies = {FakeMc::Redirect(308, "../up"), Body(200, "done")},
       .expected = Response(200, "done"),
       .requests = 2,
       .seen = {{1, "POST", "/up", "a=1", true}}},
      {.name = "Redirect302ThenGzip",
       .replies = {FakeMc::Redirect(302, "/next"), Zipped(FakeMc::AclReply("zipped", 30))},
       .expected = Response(200, zipped_body),
       .requests = 2,
       .seen = {{1, "GET", "/next", "", false}}},
      {.name = "Redirect307ThenGzip",
       .replies = {FakeMc::Redirect(307, "/next"), Zipped(FakeMc::AclReply("zipped", 30))},
       .expected = Response(200, zipped_body),
       .requests = 2,
       .seen = {{1, "POST", "/next", "a=1", true}}},
      {.name = "TenRedirectsAreFollowed", .replies = ten_redirects, .expected = Response(200, "end"), .requests = 11},
      {.name = "RedirectLoop302StopsAfterTen",
       .replies = {FakeMc::Redirect(302, "/loop")},
       .expected = Failed(kSend, "访问 \"BASEloop\" 失败：已跟随 10 次重定向，不再继续"),
       .requests = 11},
      {.name = "RedirectLoop307StopsAfterTen",
       .replies = {FakeMc::Redirect(307, "/loop")},
       .expected = Failed(kSend, "访问 \"BASEloop\" 失败：已跟随 10 次重定向，不再继续"),
       .requests = 11},
      {.name = "SequentialCallsReuseOneConnection",
       .replies = {FakeMc::AclReply("k", 60)},
       .calls = 3,
       .expected = Response(200, FakeMc::AclReply("k", 60).body),
       .requests = 3,
       .connections = 1},
      // The deadline ends a server that never answers as a send failure, and a body that comes
      // a byte every 100 ms as a read failure.
      {.name = "DeadlineEndsASilentServerAsASendFailure",
       .replies = {Reply{.silent = true}},
       .limits = {.deadline = 1s},
       .expected = Failed(kSend, "访问 \"BASEapi/acl\" 失败：请求超时（1 秒内未完成）"),
       .well_before_default_deadline = true},
      {.name = "DeadlineEndsASlowBodyAsAReadFailure",
       .replies = {Reply{.stream = Stream{.size = 1, .count = 1000, .pace = 100ms}}},
       .limits = {.deadline = 1500ms},
       .expected = Failed(kRead, "访问 \"BASEapi/acl\" 失败：请求超时（1500 毫秒内未完成）"),
       .well_before_default_deadline = true},
      // The body cap holds for declared, chunked and decoded bodies alike.
      {.name = "DeclaredBodyOverTheCap",
       .replies = {Reply{.stream = Stream{.size = 1001, .count = 1}}},
       .limits = {.max_body = 1000},
       .expected = Failed(kRead, "访问 \"BASEapi/acl\" 失败：应答正文超过 1000 字节")},
      {.name = "ChunkedBodyOverTheCap",
       .replies = {Reply{.stream = Stream{.size = 100, .count = 0}}},
       .limits = {.max_body = 1000},
       .expected = Failed(kRead, "访问 \"BASEapi/acl\" 失败：应答正文超过 1000 字节")},
      {.name = "StreamedBodyAtTheCap",
       .replies = {Reply{.stream = Stream{.size = 1000, .count = 1}}},
       .limits = {.max_body = 1000},
       .expected = Response(200, std::string(1000, 'x'))},
      {.name = "PlainBodyAtTheCap",
       .replies = {Body(200, std::string(1000, 'b'))},
       .limits = {.max_body = 1000},
       .expected = Response(200, std::string(1000, 'b'))},
      {.name = "PlainBodyOverTheCap",
       .replies = {Body(200, std::string(1001, 'b'))},
       .limits = {.max_body = 1000},
       .expected = Failed(kRead, "访问 \"BASEapi/acl\" 失败：应答正文超过 1000 字节")},
      {.name = "GzipBodyAtTheCapOnceDecoded",
       .replies = {Body(200, std::string(1000, 'b'), true)},
       .limits = {.max_body = 1000},
       .expected = Response(200, std::string(1000, 'b'))},
      {.name = "GzipBodyOverTheCapOnceDecoded",
       .replies = {Body(200, std::string(1001, 'b'), true)},
       .limits = {.max_body = 1000},
       .expected = Failed(kRead, "访问 \"BASEapi/acl\" 失败：应答正文超过 1000 字节")},
      {.name = "BodyCutShortIsAReadFailure",
       .replies = {Reply{.body = std::string(4000, 'r'), .reset_mid_body = true}},
       .expected = Failed(kRead, "访问 \"BASEapi/acl\" 失败："),
       .message_prefix_only = true},
  };
}

// Test names and failure reports show a case by its name.
inline void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

inline std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.name; }

// Runs one case against a transport, on a fake server of its own.
inline void Run(const Case& c, const Transport& transport) {
  FakeMc mc;
  const std::string base = mc.BaseUrl();
  std::vector<Reply> replies = c.replies;
  for (Reply& reply : replies) {
    for (auto& [name, value] : reply.headers) {
      if (name == "Location" && value.starts_with("BASE/")) value.replace(0, 5, base);
    }
  }
  mc.ReplySequence(replies);

  const auto started = std::chrono::steady_clock::now();
  const std::vector<Outcome> outcomes = transport.post(base + c.path, c.body, c.limits, c.calls);
  const auto elapsed = std::chrono::steady_clock::now() - started;

  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(c.calls));
  const std::string message = WithBase(c.expected.message, base);
  for (const Outcome& outcome : outcomes) {
    ASSERT_EQ(outcome.ok, c.expected.ok) << outcome.message;
    if (outcome.ok) {
      EXPECT_EQ(outcome.status, c.expected.status);
      EXPECT_EQ(outcome.body, c.expected.body);
    } else {
      EXPECT_EQ(outcome.kind, c.expected.kind) << outcome.message;
      if (c.message_prefix_only) {
        EXPECT_TRUE(outcome.message.starts_with(message)) << outcome.message;
      } else {
        EXPECT_EQ(outcome.message, message);
      }
    }
  }
  if (c.well_before_default_deadline) {
    EXPECT_LT(elapsed, 20s);
  }

  const std::vector<RecordedRequest> requests = mc.Requests();
  if (c.requests) {
    EXPECT_EQ(requests.size(), *c.requests);
  }
  if (c.connections) {
    EXPECT_EQ(mc.Connections(), *c.connections);
  }
  for (const RecordedRequest& request : requests) EXPECT_EQ(request.Header("Access-Token"), transport.access_token);
  for (const Seen& seen : c.seen) {
    ASSERT_LT(seen.index, requests.size());
    const RecordedRequest& request = requests[seen.index];
    EXPECT_EQ(request.method, seen.method) << seen.index;
    EXPECT_EQ(request.target, seen.target) << seen.index;
    EXPECT_EQ(request.body, seen.body) << seen.index;
    EXPECT_EQ(request.Header("Content-Type"), seen.form_type ? "application/x-www-form-urlencoded" : "") << seen.index;
  }
  if (c.checks_first_request_headers) {
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(requests[0].Header("User-Agent"), std::string_view(platform::kUserAgent));
    EXPECT_NE(requests[0].Header("Accept-Encoding").find("gzip"), std::string::npos);
  }
}

}  // namespace brindle::test::http_cases
