#pragma once

#include <optional>
#include <string_view>

// A "host:port" text split into its host and what follows it, an IPv6 host written in brackets.
namespace brindle::platform::text {

// How a text that could be split more than one way is read.
enum class HostPortReading {
  // A bracketed host ends at the first ']', any other at the first ':' (NO_PROXY entries, proxies
  // for WinHTTP).
  kFirst,
  // A bracketed host ends at the last ']', any other at the last ':' (URLs).
  kLast,
  // The last ':' ends the host, brackets or not; brackets come off only when they enclose the whole
  // host (listen addresses).
  kLastColon,
};

struct HostPort {
  std::string_view host;  // without the brackets of an IPv6 address
  std::string_view rest;  // ":port", empty, or whatever else follows a bracketed host
};

// None when the text opens a bracket that the host does not close.
std::optional<HostPort> SplitHostPort(std::string_view text, HostPortReading reading);

// The host without the brackets around an IPv6 address, when they enclose the whole of it.
std::string_view Unbracketed(std::string_view host);

}  // namespace brindle::platform::text
