#include "platform/web/listen_address.h"

#include <charconv>

#include <fmt/format.h>

namespace brindle::platform::web {
namespace {

constexpr std::int64_t kDefaultPort = 8080;
constexpr std::uint16_t kStandardHttpPort = 80;

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// "host:port", "[v6]:port" or ":port", the last colon separating the port.
std::expected<ListenAddress, Error> ParseHostAndPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || (text.front() == '[' && text.find(']') > colon)) {
    return std::unexpected(Error{fmt::format("listen tcp {}: missing port in address", text)});
  }
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(Error{fmt::format("listen tcp {}: invalid port", text)});
  }
  return ListenAddress{std::string(Unbracketed(text.substr(0, colon))), static_cast<std::uint16_t>(port)};
}

}  // namespace

std::expected<ListenAddress, Error> ChooseListenAddress(std::string_view http_addr,
                                                        const std::expected<std::int64_t, Error>& port_setting) {
  const std::int64_t port = port_setting.value_or(kDefaultPort);
  if (port == 0) {
    if (http_addr.empty()) return ListenAddress{"", kStandardHttpPort};
    return ParseHostAndPort(http_addr);
  }
  if (port < 0 || port > 65535) {
    return std::unexpected(Error{fmt::format("listen tcp {}:{}: invalid port", http_addr, port)});
  }
  return ListenAddress{std::string(Unbracketed(http_addr)), static_cast<std::uint16_t>(port)};
}

std::string Describe(const ListenAddress& address) {
  if (address.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", address.host, address.port);
  return fmt::format("{}:{}", address.host, address.port);
}

}  // namespace brindle::platform::web
