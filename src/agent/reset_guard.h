#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/ip_address.h"

namespace brindle::agent {

// What of a request decides whether it may make a new machine token.
struct ResetRequest {
  std::optional<platform::http::IpAddress> peer;  // nothing when the connection could not tell
  std::uint16_t local_port = 0;                   // the port the request arrived on
  std::string_view upgrade = {};
  std::string_view origin = {};
  std::string_view sec_fetch_site = {};
  std::string_view sec_fetch_mode = {};
  std::string_view sec_fetch_dest = {};
  std::string_view host = {};
};

// Why a reset was refused, in the order the guard checks.
enum class ResetRefusal : std::uint8_t {
  kPeer,        // another host, not listed in reset_from
  kUpgrade,     // a WebSocket handshake (or another protocol switch), which browsers send unmarked
  kNavigation,  // a link, the address bar or a form: the user did not ask for a reset
  kOrigin,      // a page of another origin
  kSite,        // a page of another site, as the browser marks it
  kHost,        // addressed to another host name (DNS rebinding)
};
inline constexpr std::size_t kResetRefusalCount = 6;

// The reset is the agent's one state change. Only tools on this PC and the status page served by
// this agent may ask for it; any web page the user opens, any link and any other host on the
// network may not, except the hosts the operator lists in reset_from.
class ResetGuard {
 public:
  ResetGuard(std::vector<platform::http::IpNetwork> allowed_peers, std::vector<std::string> machine_names);

  std::optional<ResetRefusal> Check(const ResetRequest& request) const;

 private:
  std::vector<platform::http::IpNetwork> allowed_peers_;
  std::vector<std::string> machine_names_;  // for the Host check
};

// The log line's text for a refusal, in the operator's language; request values are cut and
// escaped.
std::string RefusalText(ResetRefusal refusal, const ResetRequest& request);

// The peer as the log shows it.
std::string PeerText(const std::optional<platform::http::IpAddress>& peer);

}  // namespace brindle::agent
