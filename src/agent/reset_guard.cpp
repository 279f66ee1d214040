#include "agent/reset_guard.h"

#include <fmt/format.h>

#include <utility>

#include "agent/local_host.h"
#include "platform/text/outside_text.h"

namespace brindle::agent {
namespace {

namespace http = platform::http;
using platform::text::OutsideText;

bool MayReachReset(const std::optional<http::IpAddress>& peer, const std::vector<http::IpNetwork>& allowed) {
  return peer && (http::IsLoopback(*peer) || http::AnyContains(allowed, *peer));
}

// A browser marks a navigation (a link, the address bar, a form) and a WebSocket handshake so.
bool IsNavigation(const ResetRequest& request) {
  return request.sec_fetch_mode == "navigate" || request.sec_fetch_mode == "websocket" ||
         request.sec_fetch_dest == "document";
}

// The origins of the status page as this agent serves it on this PC; browsers leave out port 80.
bool IsOwnOrigin(std::string_view origin, std::uint16_t port) {
  for (const std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (!origin.starts_with(host)) continue;
    const std::string_view rest = origin.substr(host.size());
    if (rest == fmt::format(":{}", port) || (port == 80 && rest.empty())) return true;
  }
  return false;
}

}  // namespace

ResetGuard::ResetGuard(std::vector<http::IpNetwork> allowed_peers, std::vector<std::string> machine_names)
    : allowed_peers_(std::move(allowed_peers)), machine_names_(std::move(machine_names)) {}

std::optional<ResetRefusal> ResetGuard::Check(const ResetRequest& request) const {
  if (!MayReachReset(request.peer, allowed_peers_)) return ResetRefusal::kPeer;
  if (!request.upgrade.empty()) return ResetRefusal::kUpgrade;
  if (IsNavigation(request)) return ResetRefusal::kNavigation;
  if (!request.origin.empty() && !IsOwnOrigin(request.origin, request.local_port)) return ResetRefusal::kOrigin;
  if (request.sec_fetch_site == "cross-site" || request.sec_fetch_site == "same-site") return ResetRefusal::kSite;
  if (!HostNamesThisMachine(request.host, machine_names_)) return ResetRefusal::kHost;
  return std::nullopt;
}

std::string PeerText(const std::optional<http::IpAddress>& peer) {
  return peer ? http::FormatIp(*peer) : std::string("（未知地址）");
}

std::string RefusalText(ResetRefusal refusal, const ResetRequest& request) {
  const std::string peer = PeerText(request.peer);
  switch (refusal) {
    case ResetRefusal::kPeer: return fmt::format("拒绝重置令牌：请求来自其他主机 {}，它不在 reset_from 之列", peer);
    case ResetRefusal::kUpgrade:
      return fmt::format("拒绝重置令牌：请求带有 Upgrade 头（WebSocket 握手等），来自 {}", peer);
    case ResetRefusal::kNavigation:
      return fmt::format("拒绝重置令牌：请求是浏览器的页面跳转（链接、地址栏或表单），来自 {}", peer);
    case ResetRefusal::kOrigin:
      return fmt::format("拒绝重置令牌：请求来自其他网页（Origin: {}），来自 {}", OutsideText(request.origin), peer);
    case ResetRefusal::kSite:
      return fmt::format("拒绝重置令牌：请求来自其他网站的网页（Sec-Fetch-Site: {}），来自 {}",
                         OutsideText(request.sec_fetch_site), peer);
    case ResetRefusal::kHost:
      return fmt::format("拒绝重置令牌：请求发往其他主机名（Host: {}），来自 {}", OutsideText(request.host), peer);
  }
  return {};
}

}  // namespace brindle::agent
