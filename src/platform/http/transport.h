#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/client.h"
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
// Failure messages lack the context that names the URL (访问 "URL" 失败：), which the caller adds.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<Response, Failure> RoundTrip(const Exchange& exchange) = 0;
};

// The platform's transport, with a connection cache of its own; an error when the HTTP library
// cannot be set up.
std::expected<std::unique_ptr<Transport>, platform::Error> NewTransport(const Options& options);

// The failure for a request that ran past Options::deadline: a send failure until the reply head
// has arrived, a read failure while the body comes.
Failure DeadlineFailure(std::chrono::milliseconds deadline, ErrorKind kind = ErrorKind::Send);

// The failure for a body over Options::max_body_bytes.
Failure BodyTooLargeFailure(std::size_t max_bytes);

// The body length that a reply head declares; none for a chunked body or a head without one.
std::optional<std::uint64_t> DeclaredLength(const std::vector<Header>& headers);

const Header* FindHeader(const std::vector<Header>& headers, std::string_view name);

}  // namespace brindle::platform::http
