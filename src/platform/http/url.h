#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::http {

// The parts of a URL that the transports and the proxy choice need, as written in the URL.
struct Url {
  std::string scheme;  // lower case; empty when the URL has none
  std::string host;    // an IPv6 literal without its brackets
  std::string port;    // empty when absent
  std::string target;  // path and query, "/" when the path is empty; never the fragment

  // The port, or the scheme's usual one.
  std::string PortOrDefault() const;
};

// Splits a URL after the checks of CheckUrl, whose errors (kInvalidUrl) it returns.
std::expected<Url, Error> ParseUrl(std::string_view url);

// The absolute URL that reference (a Location value) names when read against base.
std::string ResolveReference(std::string_view base, std::string_view reference);

// Text in double quotes with quotes, backslashes and control bytes escaped, for messages.
std::string Quote(std::string_view text);

// The URL with its user info (the user name and password before the host's "@") replaced by
// "***", for messages: "https://***@mc.example/api/acl". A URL without a "//" authority is read
// from its start, so that "user:pw@host/" is masked too; other URLs come back as they are.
std::string MaskUserInfo(std::string_view url);

}  // namespace brindle::platform::http
