// The agent's web interface over real connections: routes, methods, actions, static files, and
// the server's handling of bad and unusual input.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNoKeyAcl = R"({"code":200,"msg":"","data":{"acl":"","token":""},"count":0})";
constexpr std::string_view kOkNoData = R"({"code":200,"msg":"","data":null,"count":0})";

class WebAgent : public testing::Test {
 protected:
  // Starts the agent with HttpPort set to a free port and the extra configuration lines.
  void Start(std::string_view extra = "") {
    agent_.emplace(deployment_, AgentStart{.config = std::string(extra), .port = port_});
    ASSERT_TRUE(agent_->WaitUntilListening());
  }
  void StartWithMc(std::string_view extra = "") {
    Start("mcaddr = " + mc_.BaseUrl() + "\nmcsecret = s\nmcapi = acl\n" + std::string(extra));
  }
  WireResponse Get(std::string_view target, std::string_view method = "GET", std::string_view headers = "") {
    auto response = Fetch(port_, method, target, headers);
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(WireResponse{});
  }
  std::string Log() const { return deployment_.ReadFile("runtime/logs/system.log"); }

  Deployment deployment_{BRINDLE_BINARY};
  std::uint16_t port_ = FreePort();
  FakeMc mc_;
  std::optional<RunningAgent> agent_;
};

TEST_F(WebAgent, EveryKnownMethodReachesTheRoutesAndCaseAndSuffixRulesHold) {
  Start();
  struct Case {
    std::string_view target;
    int status;
    std::string_view body;  // empty: not checked
  };
  const Case cases[] = {
      {"/index/acl", 200, kNoKeyAcl},       {"/Index/Acl", 200, kNoKeyAcl},     {"/index/acl/x/y", 200, kNoKeyAcl},
      {"/index/acl.json", 200, kNoKeyAcl},  {"/index/acl.xml", 200, kNoKeyAcl}, {"/index/./acl/", 200, kNoKeyAcl},
      {"/other/../index/acl", 200, kNoKeyAcl}, {"/index/acl?x=1", 200, kNoKeyAcl}, {"/index%2Facl", 200, kNoKeyAcl},
      {"/index/test", 200, "BrindleAgentOK01"}, {"/Index/Test/", 200, "BrindleAgentOK01"},
      {"/acl.js", 200, ""},                 {"/index/js", 200, ""},             {"/Index/Js", 200, ""},
      {"/INDEX/ACL", 404, ""},              {"/index/Acl", 404, ""},            {"/index", 404, ""},
      {"/index/return", 404, ""},           {"/Index/Return", 404, ""},         {"/acl.js/x", 404, ""},
      {"/nothing", 404, ""},                {"/static/missing.css", 404, ""},
  };
  const std::string_view methods[] = {"GET",  "POST", "PUT",  "DELETE",   "PATCH",     "OPTIONS", "TRACE", "MKCOL",
                                      "COPY", "MOVE", "LOCK", "PROPFIND", "PROPPATCH", "UNLOCK",  "CONNECT"};
  // Each route with one method, and each method on an action and on a missing route: the router
  // has its own table of paths, and its fuzz target a model to hold it to.
  const auto check = [&](const Case& c, std::string_view method) {
    const WireResponse response = Get(c.target, method);
    EXPECT_EQ(response.status, c.status) << method << " " << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body) << method << " " << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(response.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(response.body.find("404"), std::string::npos);
    }
  };
  for (const auto& c : cases) check(c, "GET");
  for (const auto method : methods) {
    check(cases[0], method);
    check({"/index/test", 200, "BrindleAgentOK01"}, method);
    check({"/nothing", 404, ""}, method);
  }
  const WireResponse head = Get("/index/acl", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kNoKeyAcl.size()));
}

TEST_F(WebAgent, AnswersInTheFixedShapes) {
  Start();
  const WireResponse acl = Get("/index/acl");
  EXPECT_EQ(acl.Header("Content-Type"), "application/json");
  EXPECT_FALSE(acl.Header("Server").has_value());
  EXPECT_FALSE(acl.Header("Access-Control-Allow-Origin").has_value());
  EXPECT_FALSE(acl.Header("Content-Encoding").has_value());

  const WireResponse probe = Get("/index/test");
  EXPECT_EQ(probe.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(std::regex_match(probe.body, std::regex("[A-Za-z0-9]{16}")));
  EXPECT_EQ(Get("/index/test").body, probe.body);

  // Without a refresher there is no key: an empty answer with no type at all.
  const WireResponse script = Get("/acl.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.Header("Content-Length"), "0");
  EXPECT_FALSE(script.Header("Content-Type").has_value());
  EXPECT_EQ(script.body, "");

  const WireResponse page = Get("/");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find(deployment_.ReadFile("runtime/token")), std::string::npos);
  EXPECT_NE(page.body.find("未启动"), std::string::npos);  // no refresher

  const WireResponse refused = Get("/index/acl", "BREW");
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(refused.Header("Allow").value_or("").find("PROPPATCH"), std::string::npos);
  EXPECT_EQ(Get("/index/acl", "get").status, 405);  // methods are case-sensitive
}

// The log text the status page hands its script: the string literal after "var logs = ".
std::string PageLog(const std::string& page) {
  const std::string_view start = "var logs = ";
  const auto from = page.find(start);
  if (from == std::string::npos) return "<no log on the page>";
  const auto to = page.find(";\n", from);
  return nlohmann::json::parse(page.substr(from + start.size(), to - from - start.size())).get<std::string>();
}

TEST_F(WebAgent, StatusPageShowsOnlyTheLastWholeLinesOfALongLog) {
  std::string log;
  for (int i = 0; log.size() < 2 * 1024 * 1024; ++i) log += fmt::format("2026/12/15 10:00:00.000 [I] line {:07}\n", i);
  deployment_.WriteFile("runtime/logs/system.log", log);
  Start();

  const WireResponse page = Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_LT(page.body.size(), 320u * 1024);  // the tail and the page around it, not the 2 MiB log
  const std::string shown = PageLog(page.body);
  const std::string note = "（更早的日志见 runtime/logs/system.log）\n";
  ASSERT_TRUE(shown.starts_with(note)) << shown.substr(0, 200);
  const std::string lines = shown.substr(note.size());
  EXPECT_LE(lines.size(), 256u * 1024);
  EXPECT_GT(lines.size(), 256u * 1024 - 64);

  // Whole lines: the shown text is a part of the log that starts just after a line end and
  // reaches the log's last line.
  const std::string current = Log();
  ASSERT_GE(current.size(), log.size());
  const auto at = current.rfind(lines);
  ASSERT_NE(at, std::string::npos) << lines.substr(0, 200);
  EXPECT_EQ(current[at - 1], '\n');
  EXPECT_TRUE(lines.starts_with("2026/12/15 10:00:00.000 [I] line ")) << lines.substr(0, 80);
  EXPECT_EQ(at + lines.size(), current.size());
  EXPECT_NE(lines.find(log.substr(log.rfind('\n', log.size() - 2) + 1)), std::string::npos);
}

TEST_F(WebAgent, StatusPageShowsAShortLogWhole) {
  const std::string log = "2026/12/15 10:00:00.000 [I] first\n2026/12/15 10:00:01.000 [W] second\n";
  deployment_.WriteFile("runtime/logs/system.log", log);
  Start();
  const std::string shown = PageLog(Get("/").body);
  EXPECT_EQ(shown, Log());
  EXPECT_TRUE(shown.starts_with(log)) << shown;
}

TEST_F(WebAgent, HandsOutTheKeyAndTokenOnceTheRefresherHasOne) {
  mc_.ReplyAlways(FakeMc::AclReply("K<&>\u2028y", 3600));
  StartWithMc();
  ASSERT_TRUE(Eventually([&] { return Get("/index/acl").body.find("K\\u003c") != std::string::npos; }, 10s));
  const std::string token = deployment_.ReadFile("runtime/token");
  EXPECT_EQ(Get("/index/acl").body, R"({"code":200,"msg":"","data":{"acl":"K\u003c\u0026\u003e\u2028y","token":")" +
                                        token + R"("},"count":0})");

  const WireResponse script = Get("/acl.js");
  EXPECT_EQ(script.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(script.body.find(R"(acl: "K\u003c\u0026\u003e\u2028y")"), std::string::npos) << script.body;
  EXPECT_NE(script.body.find("token: \"" + token + "\""), std::string::npos);
  EXPECT_EQ(script.body.find('<'), std::string::npos);  // plain script: no tag a browser would block

  EXPECT_NE(Get("/").body.find("运行中"), std::string::npos);
}

TEST_F(WebAgent, ResetMakesANewTokenThatEveryAnswerShowsAtOnce) {
  mc_.ReplyAlways(FakeMc::AclReply("K1", 3600));
  StartWithMc();
  const std::string first = deployment_.ReadFile("runtime/token");

  const WireResponse reset = Get("/index/reset", "POST");
  EXPECT_EQ(reset.body, kOkNoData);
  EXPECT_EQ(reset.Header("Content-Type"), "application/json");
  const std::string second = deployment_.ReadFile("runtime/token");
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 32u);
  EXPECT_NE(Get("/index/acl").body.find(second), std::string::npos);
  EXPECT_NE(Get("/").body.find(second), std::string::npos);

  // HEAD runs the action too; only the body is left out.
  const WireResponse head = Get("/Index/Reset", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(kOkNoData.size()));
  EXPECT_NE(deployment_.ReadFile("runtime/token"), second);

  // A page of another site cannot change the token through the browser.
  const std::string before = deployment_.ReadFile("runtime/token");
  const WireResponse foreign = Get("/index/reset", "GET", "Sec-Fetch-Site: cross-site\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(foreign.body.find(R"("code":100)"), std::string::npos);
  EXPECT_EQ(deployment_.ReadFile("runtime/token"), before);
  EXPECT_EQ(Get("/index/reset", "GET", "Sec-Fetch-Site: same-origin\r\n").body, kOkNoData);
}

TEST_F(WebAgent, ResetReportsAFailedWriteAndKeepsTheOldToken) {
  Start();
  const std::string token = deployment_.ReadFile("runtime/token");
  std::filesystem::remove(deployment_.dir() / "runtime/token");
  std::filesystem::create_directory(deployment_.dir() / "runtime/token");  // a directory in the way

  const WireResponse reset = Get("/index/reset");
  EXPECT_EQ(reset.status, 200);
  EXPECT_TRUE(std::regex_match(reset.body, std::regex(R"(\{"code":100,"msg":"操作失败：.+","data":null,"count":0\})")))
      << reset.body;
  EXPECT_TRUE(std::filesystem::is_directory(deployment_.dir() / "runtime/token"));
}

TEST_F(WebAgent, AclAnswersAtOnceWhileARefreshHangsOnASilentMc) {
  mc_.ReplyAlways(Reply{.silent = true});
  StartWithMc();
  ASSERT_TRUE(mc_.WaitForRequests(1, 10s));
  WireClient client(port_);
  ASSERT_TRUE(client.Send("GET /index/acl HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto response = client.Read(false, 2s);
  ASSERT_TRUE(response.has_value());
  EXPECT_NE(response->body.find(R"("acl":"")"), std::string::npos);
}

TEST_F(WebAgent, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Start();
  WireClient client(port_);
  ASSERT_TRUE(client.Send("GET /index/test HTTP/1.1\r\nHost: x\r\n\r\nPOST /index/acl HTTP/1.1\r\nHost: x\r\n"
                          "Content-Length: 3\r\n\r\nabcHEAD /index/acl HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /index/test HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(client.Read()->body, "BrindleAgentOK01");
  EXPECT_EQ(client.Read()->body, kNoKeyAcl);
  const auto head = client.Read(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(kNoKeyAcl.size()));
  const auto old_client = client.Read();  // HTTP/1.0 without keep-alive: answered, then closed
  ASSERT_TRUE(old_client.has_value());
  EXPECT_EQ(old_client->body, "BrindleAgentOK01");
  EXPECT_TRUE(client.ClosedByPeer());

  WireClient keep(port_);
  ASSERT_TRUE(keep.Send("GET /index/test HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  EXPECT_EQ(keep.Read()->Header("Connection"), "keep-alive");
  ASSERT_TRUE(keep.Send("GET /index/test HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(keep.Read()->Header("Connection"), "close");
  EXPECT_TRUE(keep.ClosedByPeer());
}

// The second read of a request reuses the room of the bytes already parsed, its start line among
// them: the request is still answered for the path it named.
TEST_F(WebAgent, ARequestSplitAcrossReadsKeepsWhatWasParsedOfIt) {
  Start();
  WireClient client(port_);
  std::string first;
  for (int i = 0; i < 5; ++i) first += "GET /index/test HTTP/1.1\r\nHost: x\r\n\r\n";
  first += "GET /index/test HTTP/1.1\r\nHost";
  ASSERT_TRUE(client.Send(first));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.Read()->body, "BrindleAgentOK01") << i;
  ASSERT_TRUE(client.Send(": x\r\nX-Padding: " + std::string(3000, 'p') + "\r\n\r\n"));
  const auto split = client.Read();
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->status, 200);
  EXPECT_EQ(split->body, "BrindleAgentOK01");
}

TEST_F(WebAgent, RefusesMalformedRequestsWithoutDisturbingOtherClients) {
  Start();
  WireClient half(port_);  // sends half a request and keeps the connection open
  ASSERT_TRUE(half.Send("GET /index/acl HTTP/1.1\r\nHost:"));

  struct Case {
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {"GET /index/acl HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /index/%00acl HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    WireClient client(port_);
    ASSERT_TRUE(client.Send(c.bytes));
    const auto response = client.Read();
    ASSERT_TRUE(response.has_value()) << c.bytes.substr(0, 40);
    EXPECT_EQ(response->status, c.status) << c.bytes.substr(0, 40);
    EXPECT_TRUE(client.ClosedByPeer()) << c.bytes.substr(0, 40);
  }
  {
    WireClient vanishing(port_);  // asks for the page and leaves before reading it
    ASSERT_TRUE(vanishing.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  EXPECT_EQ(Get("/index/test").status, 200);
  ASSERT_TRUE(half.Send(" x\r\n\r\n"));
  EXPECT_EQ(half.Read()->body, kNoKeyAcl);
}

// Framing that two hops could read differently is refused and the connection closes, so that
// no body is ever read as a request of its own: here a smuggled reset that must not run.
TEST_F(WebAgent, RefusesFramingThatCouldSmuggleARequestAndClosesTheConnection) {
  Start();
  const std::string token = deployment_.ReadFile("runtime/token");
  const std::string smuggled = "GET /index/reset HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto post = [&](std::string_view fields) {
    return "POST /index/test HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) + "\r\n" + smuggled;
  };
  const auto length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string bytes;
    int status;
  };
  const Case cases[] = {
      {post("Transfer-Encoding: xchunked\r\n"), 501},
      {post("Transfer-Encoding: gzip\r\n"), 501},
      {post("Transfer-Encoding: identity\r\n"), 501},
      {post("Transfer-Encoding: gzip, chunked\r\n"), 501},
      {post("Transfer-Encoding: chunked, identity\r\n"), 400},
      {post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {post("Transfer-Encoding: gzip\r\n" + length), 400},
      {post(length + "Transfer-Encoding: chunked\r\n"), 400},
      {post("Content-Length: 0\r\nContent-Length: 5\r\n"), 400},
      {post("Content-Length: 0, 5\r\n"), 400},
      {"POST /index/test HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"GET /index/test HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"GET /index/test HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n" + smuggled, 400},
      {"GET /index/test HTTP/1.1\r\nHost: a b\r\n\r\n" + smuggled, 400},
      {"GET http:///index/test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + smuggled, 400},
  };
  for (const auto& c : cases) {
    WireClient client(port_);
    ASSERT_TRUE(client.Send(c.bytes));
    const auto response = client.Read();
    ASSERT_TRUE(response.has_value()) << c.bytes;
    EXPECT_EQ(response->status, c.status) << c.bytes;
    EXPECT_EQ(response->Header("Connection"), "close") << c.bytes;
    EXPECT_TRUE(client.ClosedByPeer()) << c.bytes;
    EXPECT_FALSE(client.Read(false, 100ms).has_value()) << "a second answer to " << c.bytes;
  }
  EXPECT_EQ(deployment_.ReadFile("runtime/token"), token);

  // What the rules leave alone is served: HTTP/1.0 without Host, a repeated equal length, chunks.
  const Case served[] = {
      {"GET /index/test HTTP/1.0\r\n\r\n", 200},
      {"POST /index/test HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200},
      {"POST /index/test HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
  };
  for (const auto& c : served) {
    WireClient client(port_);
    ASSERT_TRUE(client.Send(c.bytes));
    const auto response = client.Read();
    ASSERT_TRUE(response.has_value()) << c.bytes;
    EXPECT_EQ(response->status, c.status) << c.bytes;
    EXPECT_EQ(response->body, "BrindleAgentOK01") << c.bytes;
  }
}

// An absolute-form target names the host, and the reset's host check looks at that name, not at
// the Host field's.
TEST_F(WebAgent, TheHostOfAnAbsoluteTargetIsTheOneEveryCheckSees) {
  Start();
  const std::string token = deployment_.ReadFile("runtime/token");
  const auto reset = [&](std::string_view target, std::string_view host) {
    WireClient client(port_);
    EXPECT_TRUE(client.Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n"));
    return client.Read().value_or(WireResponse{}).status;
  };
  EXPECT_EQ(reset("http://evil.example/index/reset", "127.0.0.1:" + std::to_string(port_)), 403);
  EXPECT_EQ(deployment_.ReadFile("runtime/token"), token);
  EXPECT_EQ(reset("http://127.0.0.1:" + std::to_string(port_) + "/index/reset", "evil.example"), 200);
  EXPECT_NE(deployment_.ReadFile("runtime/token"), token);
}

// A client that asks to wait before sending its body hears "100 Continue", then gets the answer.
TEST_F(WebAgent, AnswersContinueBeforeReadingABodyThatWaitsForIt) {
  Start();
  WireClient client(port_);
  ASSERT_TRUE(client.Send("POST /index/test HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  const auto interim = client.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim->headers.empty());
  ASSERT_TRUE(client.Send("hello"));
  const auto answer = client.Read();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "BrindleAgentOK01");

  // Without the field, or from an HTTP/1.0 client, no interim answer comes.
  WireClient old_client(port_);
  ASSERT_TRUE(old_client.Send("POST /index/test HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello"));
  const auto direct = old_client.Read();
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->status, 200);
}

// A refused reset is a warning (level 4): left out at the default log_level 0, written at 4. A
// query with semicolons is an ordinary query, answered and not logged.
TEST_F(WebAgent, LogsARefusedResetAsAWarningAndNothingForAnOrdinaryRequest) {
  constexpr std::string_view kRefused =
      "拒绝重置令牌：请求来自其他网站的网页（Sec-Fetch-Site: same-site），来自 127.0.0.1";
  Start();
  EXPECT_EQ(Get("/index/reset", "GET", "Sec-Fetch-Site: same-site\r\n").status, 403);
  agent_->Signal(SIGINT);  // a stop writes out everything queued for the log
  ASSERT_TRUE(agent_->Wait(10s).has_value());
  EXPECT_EQ(Log().find("拒绝重置令牌"), std::string::npos) << Log();

  Start("log_level = 4\n");
  EXPECT_EQ(Get("/index/acl?a=1;b=2").body, kNoKeyAcl);
  EXPECT_EQ(Get("/index/reset", "GET", "Sec-Fetch-Site: same-site\r\n").status, 403);
  EXPECT_TRUE(Eventually([&] { return Log().find(kRefused) != std::string::npos; }, 5s)) << Log();
  EXPECT_NE(Log().find("[W] [web_actions.cpp:"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("Web 服务器已开始监听"), std::string::npos);  // informational lines are filtered
  EXPECT_EQ(Log().find("a=1;b=2"), std::string::npos);
}

TEST_F(WebAgent, ServesStaticFilesWithDatesAndRanges) {
  deployment_.WriteFile("static/app.css", "0123456789abcdefghij");
  deployment_.WriteFile("static/docs/index.html", "<p>docs</p>");
  deployment_.WriteFile("static/favicon.ico", "static-icon");
  deployment_.WriteFile("robots.txt", "User-agent: *\n");
  deployment_.WriteFile("conf/secret.txt", "not for the web");
  Start();

  const WireResponse css = Get("/static/app.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "0123456789abcdefghij");
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.Header("Accept-Ranges"), "bytes");
  const std::string modified = css.Header("Last-Modified").value_or("");
  ASSERT_TRUE(std::regex_match(modified, std::regex(R"([A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")));
  EXPECT_EQ(Get("/static/app.css", "GET", "If-Modified-Since: " + modified + "\r\n").status, 304);
  EXPECT_EQ(Get("/static/app.css", "GET", "If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT\r\n").status, 200);

  const WireResponse part = Get("/static/app.css", "GET", "Range: bytes=2-5\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 2-5/20");

  const WireResponse parts = Get("/static/app.css", "GET", "Range: bytes=0-1,-3\r\n");
  EXPECT_EQ(parts.status, 206);
  const std::string type = parts.Header("Content-Type").value_or("");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(parts.body, "--" + boundary + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/css; charset=utf-8\r\n\r\n01\r\n--" +
                            boundary + "\r\nContent-Range: bytes 17-19/20\r\nContent-Type: text/css; charset=utf-8\r\n\r\nhij\r\n--" +
                            boundary + "--\r\n");

  const WireResponse beyond = Get("/static/app.css", "GET", "Range: bytes=50-60\r\n");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.Header("Content-Range"), "bytes */20");

  EXPECT_EQ(Get("/static/docs/").body, "<p>docs</p>");
  EXPECT_EQ(Get("/static/docs").status, 403);
  EXPECT_EQ(Get("/static/").status, 403);
  EXPECT_EQ(Get("/favicon.ico").body, "static-icon");
  EXPECT_EQ(Get("/robots.txt").body, "User-agent: *\n");
  EXPECT_EQ(Get("/static/app.css", "POST").status, 404);  // files answer GET and HEAD only
  const WireResponse head = Get("/static/app.css", "HEAD");
  EXPECT_EQ(head.Header("Content-Length"), "20");

  for (const std::string_view escape : {"/static/../conf/secret.txt", "/static/%2e%2e/conf/secret.txt",
                                        "/static/..%2fconf/secret.txt", "/static/%2e%2e%2fconf%2fsecret.txt"}) {
    const WireResponse response = Get(escape);
    EXPECT_EQ(response.status, 404) << escape;
    EXPECT_EQ(response.body.find("not for the web"), std::string::npos) << escape;
  }
}

TEST_F(WebAgent, ListensOnIpv6TooUnlessHttpAddrRestrictsIt) {
  if (!HostHasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Start();
  const auto v6 = Fetch(port_, "GET", "/index/test", "", "::1");
  ASSERT_TRUE(v6.has_value()) << "the agent does not answer on [::1]";
  EXPECT_EQ(v6->status, 200);
}

TEST_F(WebAgent, HttpAddrRestrictsTheListeningAddress) {
  if (!HostHasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  Start("HTTPAddr = 127.0.0.1\n");
  EXPECT_EQ(Get("/index/test").status, 200);
  EXPECT_FALSE(Fetch(port_, "GET", "/index/test", "", "::1").has_value());
}

TEST(WebAgentListen, PortZeroTakesHttpAddrAsTheWholeAddress) {
  Deployment deployment(BRINDLE_BINARY);
  const std::uint16_t port = FreePort();
  RunningAgent agent(deployment, {.config = "HttpPort = 0\nHTTPAddr = 127.0.0.1:" + std::to_string(port) + "\n",
                                  .whole_config = true,
                                  .port = port});
  ASSERT_TRUE(agent.WaitUntilListening());
  EXPECT_EQ(Fetch(port, "GET", "/index/test")->status, 200);
}

TEST(WebAgentListen, ABusyPortIsLoggedAtCriticalLevelAndTheAgentRunsOn) {
  // Something else holds the port on every interface.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t size = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
  const std::uint16_t port = ntohs(address.sin_port);

  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K1", 3600));
  Deployment deployment(BRINDLE_BINARY);
  RunningAgent agent(deployment, {.config = "log_level = 2\nmcaddr = " + mc.BaseUrl() + "\nmcsecret = s\nmcapi = acl\n",
                                  .port = port});
  const auto log = [&] { return deployment.ReadFile("runtime/logs/system.log"); };
  EXPECT_TRUE(Eventually([&] { return log().find("[C]") != std::string::npos; }, 10s));
  // After the words, the web server's own account of the failed listen.
  EXPECT_TRUE(std::regex_search(
      log(), std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[C\] \[start_up\.cpp:\d+\]  )"
                        R"(Web 服务器无法启动，代理程序继续运行但不提供网页：)"
                        R"(无法在 :\d+ 上监听：端口已被占用（bind: Address already in use）\n)")))
      << log();
  EXPECT_TRUE(mc.WaitForRequests(1, 10s));  // the refresher works on
  EXPECT_FALSE(agent.Wait(200ms).has_value());
  close(holder);
}

TEST(WebAgentTemplates, ABrokenTemplateStopsTheAgentAndSaysWhere) {
  Deployment deployment(BRINDLE_BINARY);
  deployment.WriteFile("views/index/broken.html", "<p>fine</p>\n<a <<<.name>>>=\"x\">\n");
  RunningAgent agent(deployment, {.config = "log_level = 2\n"});
  EXPECT_EQ(agent.Wait(10s), 1);
  EXPECT_TRUE(std::regex_match(
      agent.Stderr(), std::regex(R"(模板有误，代理程序退出：index/broken\.html 第 2 行：值不能放在属性名中\n)")))
      << agent.Stderr();
  EXPECT_TRUE(std::regex_search(
      deployment.ReadFile("runtime/logs/system.log"),
      std::regex(
          R"(\[C\] \[start_up\.cpp:\d+\]  模板有误，代理程序退出：index/broken\.html 第 2 行：值不能放在属性名中\n)")))
      << deployment.ReadFile("runtime/logs/system.log");
}

}  // namespace
}  // namespace brindle::test
