#include "agent/reset_guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brindle::agent {
namespace {

namespace http = platform::http;

http::IpAddress Ip(std::string_view text) { return http::ParseIp(text).value(); }

// The status page's own button, from the PC's browser: a same-origin fetch POST.
ResetRequest ButtonPress() {
  return {.peer = Ip("127.0.0.1"),
          .local_port = 8080,
          .origin = "http://127.0.0.1:8080",
          .sec_fetch_site = "same-origin",
          .sec_fetch_mode = "cors",
          .sec_fetch_dest = "empty",
          .host = "127.0.0.1:8080"};
}

TEST(ResetGuard, OnlyThisPcsToolsAndTheStatusPageMayResetAndEachRefusalHasItsReason) {
  const ResetGuard guard(http::ParseNetworkList("10.0.0.5, 10.1.0.0/16, fd00::/8").value(), {"pc-01"});
  struct Case {
    std::string_view what;
    ResetRequest request;
    std::optional<ResetRefusal> refusal;
  };
  const auto with = [](auto change) {
    ResetRequest request = ButtonPress();
    change(request);
    return request;
  };
  const ResetRequest tool{.peer = Ip("127.0.0.1"), .local_port = 8080, .host = "127.0.0.1:8080"};
  const auto tool_from = [&](std::string_view peer) {
    ResetRequest request = tool;
    request.peer = Ip(peer);
    return request;
  };
  const Case cases[] = {
      {"the status page's button", ButtonPress(), std::nullopt},
      {"the button at localhost", with([](auto& r) { r.origin = "http://localhost:8080"; }), std::nullopt},
      {"the button at [::1]", with([](auto& r) {
         r.origin = "http://[::1]:8080";
         r.peer = Ip("::1");
       }),
       std::nullopt},
      {"curl on this PC", tool, std::nullopt},
      {"another loopback address", tool_from("127.3.2.1"), std::nullopt},
      {"IPv4-mapped loopback", tool_from("::ffff:127.0.0.1"), std::nullopt},
      {"a listed host", tool_from("10.0.0.5"), std::nullopt},
      {"a listed block", tool_from("10.1.200.3"), std::nullopt},
      {"a listed IPv6 block", tool_from("fd00::1:2"), std::nullopt},
      {"port 80 without its number", with([](auto& r) {
         r.local_port = 80;
         r.origin = "http://127.0.0.1";
       }),
       std::nullopt},
      {"a LAN host", tool_from("10.0.0.6"), ResetRefusal::kPeer},
      {"the PC's own LAN address", tool_from("192.168.1.20"), ResetRefusal::kPeer},
      {"an IPv6 host outside the block", tool_from("fe80::1"), ResetRefusal::kPeer},
      {"an unknown peer", with([](auto& r) { r.peer.reset(); }), ResetRefusal::kPeer},
      {"a listed host, markers still count", with([](auto& r) {
         r.peer = Ip("10.0.0.5");
         r.upgrade = "websocket";
       }),
       ResetRefusal::kUpgrade},
      {"a WebSocket handshake from the own origin", with([](auto& r) { r.upgrade = "websocket"; }),
       ResetRefusal::kUpgrade},
      {"a link opened from mail", with([](auto& r) {
         r.origin = {};
         r.sec_fetch_site = "none";
         r.sec_fetch_mode = "navigate";
         r.sec_fetch_dest = "document";
       }),
       ResetRefusal::kNavigation},
      {"a document without a mode", with([](auto& r) {
         r.sec_fetch_mode = {};
         r.sec_fetch_dest = "document";
       }),
       ResetRefusal::kNavigation},
      {"a WebSocket mode", with([](auto& r) { r.sec_fetch_mode = "websocket"; }), ResetRefusal::kNavigation},
      {"a foreign origin, no fetch metadata", with([](auto& r) {
         r.origin = "http://intranet.example";
         r.sec_fetch_site = r.sec_fetch_mode = r.sec_fetch_dest = {};
       }),
       ResetRefusal::kOrigin},
      {"a file page", with([](auto& r) { r.origin = "null"; }), ResetRefusal::kOrigin},
      {"another port of 127.0.0.1", with([](auto& r) { r.origin = "http://127.0.0.1:8081"; }), ResetRefusal::kOrigin},
      {"a name that starts like ours", with([](auto& r) { r.origin = "http://127.0.0.1.evil.example:8080"; }),
       ResetRefusal::kOrigin},
      {"no port, and ours is not 80", with([](auto& r) { r.origin = "http://127.0.0.1"; }), ResetRefusal::kOrigin},
      {"https at our port", with([](auto& r) { r.origin = "https://127.0.0.1:8080"; }), ResetRefusal::kOrigin},
      {"port 80 written out is not what browsers send, and is fine", with([](auto& r) {
         r.local_port = 80;
         r.origin = "http://127.0.0.1:80";
       }),
       std::nullopt},
      {"a cross-site page", with([](auto& r) { r.sec_fetch_site = "cross-site"; }), ResetRefusal::kSite},
      {"a same-site page", with([](auto& r) { r.sec_fetch_site = "same-site"; }), ResetRefusal::kSite},
      {"DNS rebinding", with([](auto& r) { r.host = "rebind.attacker.example:8080"; }), ResetRefusal::kHost},
      {"the machine's own name", with([](auto& r) { r.host = "PC-01:8080"; }), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(guard.Check(c.request), c.refusal) << c.what;
}

TEST(ResetGuard, WithoutAListOnlyLoopbackPeersPass) {
  const ResetGuard guard({}, {});
  ResetRequest request{.peer = Ip("10.0.0.5"), .local_port = 8080};
  EXPECT_EQ(guard.Check(request), ResetRefusal::kPeer);
  request.peer = Ip("::1");
  EXPECT_EQ(guard.Check(request), std::nullopt);
}

TEST(ResetGuard, RefusalTextsNameThePeerAndCarryRequestValuesCutAndEscaped) {
  ResetRequest request = ButtonPress();
  request.peer = Ip("10.77.0.2");
  EXPECT_EQ(RefusalText(ResetRefusal::kPeer, request),
            "拒绝重置令牌：请求来自其他主机 10.77.0.2，它不在 reset_from 之列");
  request.peer = Ip("::1");
  request.origin = "http://x\x1b[31m\x7f\xc2\x85\x9b";
  EXPECT_EQ(RefusalText(ResetRefusal::kOrigin, request),
            "拒绝重置令牌：请求来自其他网页（Origin: http://x\\x1b[31m\\x7f\\x85\\x9b），来自 ::1");
  const std::string long_host(4000, 'h');
  request.host = long_host;
  EXPECT_EQ(
      RefusalText(ResetRefusal::kHost, request),
      "拒绝重置令牌：请求发往其他主机名（Host: " + std::string(200, 'h') + "…（已截断，原长 4000 字节）），来自 ::1");
  request.peer.reset();
  EXPECT_EQ(RefusalText(ResetRefusal::kUpgrade, request),
            "拒绝重置令牌：请求带有 Upgrade 头（WebSocket 握手等），来自 （未知地址）");
}

}  // namespace
}  // namespace brindle::agent
