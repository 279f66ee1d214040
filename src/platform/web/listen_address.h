#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::web {

// Where the server listens: host empty means every interface, IPv4 and IPv6.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// The port comes from the port setting, 8080 when it is absent or not a number; http_addr
// restricts the host. Port 0 means http_addr alone is the whole address ("host:port", ":port", or
// empty for the standard port 80); a negative or too large port cannot be listened on.
std::expected<ListenAddress, Error> ChooseListenAddress(std::string_view http_addr,
                                                        const std::expected<std::int64_t, Error>& port_setting);

// "host:port" for messages, with IPv6 hosts in brackets.
std::string Describe(const ListenAddress& address);

}  // namespace brindle::platform::web
