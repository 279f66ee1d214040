#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// What the client and its transports both speak of: headers, a reply, the limits of a request.
namespace brindle::platform::http {

struct Header {
  std::string name;
  std::string value;
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
};

// The defaults are the production values.
struct Options {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds tls_timeout{10000};
  std::chrono::milliseconds deadline{60000};  // the whole request, redirects included
  std::chrono::seconds max_idle{90};          // a pooled connection idle longer is not reused
  int max_redirects = 10;
  std::size_t max_body_bytes = 64u << 20;  // applies to the raw and to the decoded body
};

// The first header of that name, in any case; null when there is none.
const Header* FindHeader(const std::vector<Header>& headers, std::string_view name);

// The body length that a reply head declares; none for a chunked body or a head without one.
std::optional<std::uint64_t> DeclaredLength(const std::vector<Header>& headers);

// The error for a request that ran past Options::deadline: a send failure until the reply head
// has arrived, a read failure while the body comes.
Error DeadlineError(std::chrono::milliseconds deadline, ErrorKind kind = ErrorKind::kSendFailed);

}  // namespace brindle::platform::http
