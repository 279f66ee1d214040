#include "platform/http/ip_address.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "platform/text/ascii.h"

namespace brindle::platform::http {
namespace {

constexpr std::size_t kIpv4Offset = 12;

std::optional<std::array<std::uint8_t, 4>> ParseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // i == 2 and "1.2.3.4.5" at i == 3.
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    // A lone "0" passes but "010" does not, which leaves no doubt between decimal and octal.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  }
  return bytes;
}

// The 16-bit groups of one side of "::"; an IPv4 tail counts as two groups.
std::optional<std::vector<std::uint16_t>> ParseGroups(std::string_view text, bool ipv4_tail_allowed) {
  std::vector<std::uint16_t> groups;
  // No groups is a valid result: it is what "::1" has on its left and "fd00::" on its right.
  if (text.empty()) return groups;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    if (colon == std::string_view::npos && ipv4_tail_allowed && part.find('.') != std::string_view::npos) {
      const auto ipv4 = ParseIpv4(part);
      if (!ipv4) return std::nullopt;
      groups.push_back(static_cast<std::uint16_t>((*ipv4)[0] << 8 | (*ipv4)[1]));
      groups.push_back(static_cast<std::uint16_t>((*ipv4)[2] << 8 | (*ipv4)[3]));
      return groups;
    }
    // An empty part comes from a stray colon, so this also rejects a second "::", as in "1::2::3".
    if (part.empty() || part.size() > 4) return std::nullopt;
    unsigned value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    groups.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return groups;
    text.remove_prefix(colon + 1);
  }
}

std::optional<IpAddress> ParseIpv6(std::string_view text) {
  const std::size_t ellipsis = text.find("::");
  std::optional<std::vector<std::uint16_t>> head;
  std::optional<std::vector<std::uint16_t>> tail;
  if (ellipsis == std::string_view::npos) {
    head = ParseGroups(text, true);
    // An empty but present tail lets the checks below treat both forms alike.
    tail.emplace();
  } else {
    // Dotted text left of "::" would not be at the end of the address, so it is refused there.
    head = ParseGroups(text.substr(0, ellipsis), false);
    tail = ParseGroups(text.substr(ellipsis + 2), true);
  }
  if (!head || !tail) return std::nullopt;
  const std::size_t count = head->size() + tail->size();
  // Without "::" there must be exactly 8 groups; with it at most 7, so that it stands for at least
  // one zero group.
  if (ellipsis == std::string_view::npos ? count != 8 : count > 7) return std::nullopt;
  std::vector<std::uint16_t> groups = *head;
  // For "1::2" the head {1} is padded with zeros to 7 groups, and the tail then supplies the
  // eighth.
  groups.resize(8 - tail->size(), 0);
  groups.insert(groups.end(), tail->begin(), tail->end());
  IpAddress address{};
  for (std::size_t i = 0; i < groups.size(); ++i) {
    address[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
    address[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xff);
  }
  return address;
}

}  // namespace

std::optional<IpAddress> ParseIp(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return ParseIpv6(text);
  const auto ipv4 = ParseIpv4(text);
  if (!ipv4) return std::nullopt;
  IpAddress address{};
  address[10] = 0xff;
  address[11] = 0xff;
  for (std::size_t i = 0; i < ipv4->size(); ++i) address[kIpv4Offset + i] = (*ipv4)[i];
  return address;
}

bool IpNetwork::Contains(const IpAddress& candidate) const {
  // Bits are taken from the most significant end of each byte. Those past the prefix are ignored,
  // so host bits set in the network address do no harm, and a prefix of 0 matches everything.
  // prefix_bits must not exceed 128, the size of the array.
  for (int bit = 0; bit < prefix_bits; ++bit) {
    const auto index = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((address[index] & mask) != (candidate[index] & mask)) return false;
  }
  return true;
}

std::optional<IpNetwork> ParseCidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = ParseIp(text.substr(0, slash));
  const std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  const auto [end, error] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  if (!address || bits_text.empty() || error != std::errc() || end != bits_text.data() + bits_text.size()) {
    return std::nullopt;
  }
  // The family has to come from the text, because a parsed IPv4 address looks the same as its
  // mapped IPv6 spelling.
  const bool ipv4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (bits < 0 || bits > (ipv4 ? 32 : 128)) return std::nullopt;
  return IpNetwork{*address, ipv4 ? bits + 96 : bits};
}

std::string FormatIp(const IpAddress& address) {
  static constexpr IpNetwork kMapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, 96};
  if (kMapped.Contains(address)) {
    return fmt::format("{}.{}.{}.{}", address[12], address[13], address[14], address[15]);
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = (unsigned{address[2 * i]} << 8) | address[2 * i + 1];
  // The longest run of zero groups (the first of equal ones), if it spans two groups or more.
  std::size_t run_start = groups.size();
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t end = i;
    while (end < groups.size() && groups[end] == 0) ++end;
    if (end - i > run_length) {
      run_start = i;
      run_length = end - i;
    }
    i = end == i ? i + 1 : end;
  }
  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == run_start) {
      text += "::";
      i += run_length - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    text += fmt::format("{:x}", groups[i]);
  }
  return text;
}

std::expected<std::vector<IpNetwork>, Error> ParseNetworkList(std::string_view text) {
  std::vector<IpNetwork> networks;
  if (text::Trim(text, text::kSpaceAndTab).empty()) return networks;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view entry = text::Trim(text.substr(start, comma - start), text::kSpaceAndTab);
    start = comma + 1;
    if (const auto address = ParseIp(entry)) {
      networks.push_back({*address, 128});
    } else if (const auto network = ParseCidr(entry)) {
      networks.push_back(*network);
    } else {
      return std::unexpected(Error{fmt::format("“{}”既不是 IP 地址，也不是地址段", entry)});
    }
  }
  return networks;
}

bool AnyContains(const std::vector<IpNetwork>& networks, const IpAddress& address) {
  return std::ranges::any_of(networks, [&](const IpNetwork& network) { return network.Contains(address); });
}

bool IsLoopback(const IpAddress& address) {
  static constexpr IpNetwork kIpv4Loopback{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 0}, 104};
  static constexpr IpAddress kIpv6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return kIpv4Loopback.Contains(address) || address == kIpv6Loopback;
}

}  // namespace brindle::platform::http
