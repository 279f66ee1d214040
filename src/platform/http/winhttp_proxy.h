#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::http {

// A proxy as WinHTTP takes it: a named server plus the credentials to send to it.
struct WinHttpProxy {
  std::string host_port;  // "host:port", an IPv6 address in brackets
  std::string user;       // percent-decoded, like password
  std::string password;

  bool HasCredentials() const { return !user.empty() || !password.empty(); }
};

// The proxy that a proxy URL (as ChooseProxy gives it, or as written in HTTP_PROXY) names, for
// WinHTTP, which speaks to http proxies only: "http://user:password@host:port", where a missing
// scheme means http and a missing port 80. Any other scheme (https, socks4, socks5, ...) fails
// with an error naming it, rather than being spoken to as an http proxy. Every error is a send
// failure (kSendFailed), and its message never shows the password.
std::expected<WinHttpProxy, Error> ParseWinHttpProxy(std::string_view proxy_url);

}  // namespace brindle::platform::http
