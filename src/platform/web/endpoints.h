#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "platform/http/ip_address.h"

namespace brindle::platform::web {

// The two ends of the connection a request came in on.
struct Endpoints {
  std::optional<http::IpAddress> peer;  // nothing when the socket could not tell
  std::uint16_t local_port = 0;         // the port the request arrived on
};

// Asked only by the actions that need it: most requests never look at their connection.
using EndpointsLookup = std::function<Endpoints()>;

}  // namespace brindle::platform::web
