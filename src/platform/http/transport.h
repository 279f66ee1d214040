#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/http/url.h"

namespace brindle::platform::http {

using Clock = std::chrono::steady_clock;

// One request, sent as it stands: the redirects, default headers and decoding are the caller's.
struct Exchange {
  std::string_view method;  // "POST" or "GET"
  std::string_view url;     // absolute http or https URL that ParseUrl accepted
  const Url& parts;
  const std::vector<Header>& headers;  // without Content-Length, which the transport adds
  std::string_view body;
  std::optional<std::string> proxy;
  Clock::time_point deadline;
};

// Sends one request at a time per call and reads its whole reply, the body left as received.
// Error messages lack the context that names the URL (访问 "URL" 失败：), which the caller adds.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<Response, Error> RoundTrip(const Exchange& exchange) = 0;
};

// The platform's transport, with a connection cache of its own; an error when the HTTP library
// cannot be set up.
std::expected<std::unique_ptr<Transport>, Error> NewTransport(const Options& options);

}  // namespace brindle::platform::http
