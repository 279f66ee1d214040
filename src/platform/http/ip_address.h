#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brindle::platform::http {

// An IPv4 or IPv6 address in 16 bytes; IPv4 addresses are held in their IPv4-mapped form, so an
// address written either way compares equal.
using IpAddress = std::array<std::uint8_t, 16>;

// Dotted decimal IPv4 (without leading zeros) or textual IPv6, without brackets or zone.
std::optional<IpAddress> ParseIp(std::string_view text);

// The address as text: dotted decimal for an IPv4 (or IPv4-mapped) address, otherwise the
// shortest IPv6 form (lower case, the longest run of two or more zero groups as "::").
std::string FormatIp(const IpAddress& address);

// An address block such as "10.0.0.0/8" or "fd00::/8".
struct IpNetwork {
  IpAddress address{};
  int prefix_bits = 0;  // counted over the 16 bytes, so an IPv4 "/8" is 104
  bool Contains(const IpAddress& candidate) const;
};
std::optional<IpNetwork> ParseCidr(std::string_view text);

// A comma-separated list of addresses and address blocks ("10.0.0.5, 10.1.0.0/16, fd00::/8"),
// blanks around the entries allowed; an address alone is a block of that one address. Empty text
// is an empty list. An entry that is neither fails the whole list, and the error names it.
std::expected<std::vector<IpNetwork>, Error> ParseNetworkList(std::string_view text);

// Whether any block of the list holds the address.
bool AnyContains(const std::vector<IpNetwork>& networks, const IpAddress& address);

// 127.0.0.0/8 or ::1.
bool IsLoopback(const IpAddress& address);

}  // namespace brindle::platform::http
