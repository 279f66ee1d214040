#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brindle::platform::http {

// An IPv4 or IPv6 address in 16 bytes; IPv4 addresses are held in their IPv4-mapped form, so an
// address written either way compares equal.
using IpAddress = std::array<std::uint8_t, 16>;

// Dotted decimal IPv4 (without leading zeros) or textual IPv6, without brackets or zone.
std::optional<IpAddress> ParseIp(std::string_view text);

// An address block such as "10.0.0.0/8" or "fd00::/8".
struct IpNetwork {
  IpAddress address{};
  int prefix_bits = 0;  // counted over the 16 bytes, so an IPv4 "/8" is 104
  bool Contains(const IpAddress& candidate) const;
};
std::optional<IpNetwork> ParseCidr(std::string_view text);

// 127.0.0.0/8 or ::1.
bool IsLoopback(const IpAddress& address);

}  // namespace brindle::platform::http
