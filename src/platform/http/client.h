#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/sys/process/environment.h"

namespace brindle::platform::http {

using sys::Environment;
using sys::ProcessEnvironment;

class Client {
 public:
  virtual ~Client() = default;
  // POSTs body with the caller's headers, following redirects; any HTTP status is a Response. A
  // gzip body is returned decoded unless the caller sent an Accept-Encoding of its own. A failure
  // is kInvalidUrl when nothing was sent, kSendFailed when no reply head arrived (refused, TLS,
  // redirects, deadline), kReadFailed when the head arrived but the body could not be read or
  // decoded.
  virtual std::expected<Response, Error> Post(std::string_view url, const std::vector<Header>& headers,
                                              std::string_view body) = 0;
};

// A client with a connection cache of its own; the environment is read on every request.
std::unique_ptr<Client> NewClient(Options options = {}, Environment env = ProcessEnvironment());

// The process's shared client: one instance whose connections are reused across calls from any
// thread.
Client& SharedClient();

// The checks Post makes before sending anything; a URL without a scheme passes here.
std::expected<void, Error> CheckUrl(std::string_view url);

// The proxy URL for a request to url according to the *_PROXY variables, or none.
std::optional<std::string> ChooseProxy(std::string_view url, const Environment& env);

}  // namespace brindle::platform::http
