#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/process/environment.h"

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

// InvalidUrl: nothing was sent. Send: no reply head arrived (refused, TLS, redirects, deadline).
// Read: the head arrived but the body could not be read or decoded.
enum class ErrorKind { InvalidUrl, Send, Read };

struct Failure {
  ErrorKind kind;
  std::string message;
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

using sys::Environment;
using sys::ProcessEnvironment;

class Client {
 public:
  virtual ~Client() = default;
  // POSTs body with the caller's headers, following redirects; any HTTP status is a Response. A
  // gzip body is returned decoded unless the caller sent an Accept-Encoding of its own.
  virtual std::expected<Response, Failure> Post(std::string_view url, const std::vector<Header>& headers,
                                                std::string_view body) = 0;
};

// A client with a connection cache of its own; the environment is read on every request.
std::unique_ptr<Client> NewClient(Options options = {}, Environment env = ProcessEnvironment());

// The process's shared client: one instance whose connections are reused across calls from any
// thread.
Client& SharedClient();

// The checks Post makes before sending anything; a URL without a scheme passes here.
std::expected<void, Failure> CheckUrl(std::string_view url);

// The proxy URL for a request to url according to the *_PROXY variables, or none.
std::optional<std::string> ChooseProxy(std::string_view url, const Environment& env);

}  // namespace brindle::platform::http
