// Pages of other sites on this PC cannot reset the machine's token in real browsers, not even by
// a WebSocket handshake, which browsers send to any origin without asking it first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>

#include "browser/agent_fixture.h"
#include "browser/browsers.h"
#include "browser/page_server.h"

namespace brindle::test {
namespace {

// The token /index/acl serves, or why there is none.
std::string ServedToken(std::uint16_t port) {
  const auto acl = Fetch(port, "GET", "/index/acl");
  if (!acl) return "(no answer from /index/acl)";
  const auto reply = nlohmann::json::parse(acl->body, nullptr, false);
  if (!reply.is_object() || !reply["data"].is_object()) return "(no data in /index/acl: " + acl->body + ")";
  return reply["data"].value("token", "(no token in /index/acl)");
}

// The page opens the socket at once and reports the events it saw once the attempt has closed.
std::string WebSocketPage(const std::string& socket_url) {
  return R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Game</title></head><body>
<script>
var events = [];
var socket = new WebSocket(")html" +
         socket_url + R"html(");
socket.onopen = function () { events.push("open"); };
socket.onerror = function () { events.push("error"); };
socket.onclose = function (e) {
  events.push("close");
  new Image().src = "/result?events=" + encodeURIComponent(events.join(","));
};
</script>
</body></html>
)html";
}

// The engine, and the host name of the page's origin: another site than the agent's
// (localhost), or the same site on another port (127.0.0.1).
using SocketCase = std::tuple<Engine, std::string>;

class WebSocketFromAnotherPage : public AgentFixture, public testing::WithParamInterface<SocketCase> {
 protected:
  void SetUp() override { RequireBrowser(std::get<0>(GetParam())); }
};

TEST_P(WebSocketFromAnotherPage, LeavesTheTokenAsItWas) {
  const auto& [engine, page_host] = GetParam();
  StartWithKey("K", "log_level = 7\n");
  const std::string token = deployment_.ReadFile("runtime/token");
  ASSERT_EQ(token.size(), 32u);
  ASSERT_EQ(ServedToken(port_), token);

  auto site = PageServer::Listen();
  ASSERT_TRUE(site) << site.error();
  (*site)->Serve("/game.html", Page{.body = WebSocketPage("ws://127.0.0.1:" + std::to_string(port_) + "/index/reset")});
  const auto browser = OpenIn(engine, (*site)->Url(page_host, "/game.html"));
  const auto beacon = (*site)->WaitForBeacon(std::chrono::seconds(60));
  ASSERT_TRUE(beacon) << "the page reported nothing in 60 s; requests:\n"
                      << (*site)->RequestLog() << browser->Diagnostics();

  // The handshake reached the agent and failed there, and nothing changed.
  EXPECT_EQ(Reported(*beacon, "events"), "error,close");
  EXPECT_TRUE(Eventually([&] { return Log().find("拒绝重置令牌：请求带有 Upgrade 头") != std::string::npos; },
                         std::chrono::seconds(10)))
      << Log();
  EXPECT_EQ(deployment_.ReadFile("runtime/token"), token);
  EXPECT_EQ(ServedToken(port_), token);
}

std::string SocketCaseName(const testing::TestParamInfo<SocketCase>& info) {
  const auto& [engine, page_host] = info.param;
  return EngineName(engine) + (page_host == "localhost" ? "_FromLocalhost" : "_FromAnotherPort");
}

INSTANTIATE_TEST_SUITE_P(Browsers, WebSocketFromAnotherPage,
                         testing::Combine(testing::ValuesIn(kEngines), testing::Values("localhost", "127.0.0.1")),
                         SocketCaseName);

}  // namespace
}  // namespace brindle::test
