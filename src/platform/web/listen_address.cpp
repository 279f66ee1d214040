#include "platform/web/listen_address.h"

#include <charconv>

#include <fmt/format.h>

#include "platform/text/host_port.h"

namespace brindle::platform::web {
namespace {

constexpr std::int64_t kDefaultPort = 8080;
constexpr std::uint16_t kStandardHttpPort = 80;

// "host:port", "[v6]:port" or ":port", the last colon separating the port.
std::expected<ListenAddress, Error> ParseHostAndPort(std::string_view address) {
  const auto split = text::SplitHostPort(address, text::HostPortReading::kLastColon);
  if (!split || split->rest.empty()) {
    return std::unexpected(Error{
        fmt::format("无法在 {} 上监听：地址中没有端口（HttpPort 为 0 时，HTTPAddr 须带端口，如 :8080）", address)});
  }
  const std::string_view port_text = split->rest.substr(1);
  unsigned port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(Error{fmt::format("无法在 {} 上监听：端口无效（应为 0 到 65535 之间的整数）", address)});
  }
  return ListenAddress{std::string(split->host), static_cast<std::uint16_t>(port)};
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
    return std::unexpected(Error{fmt::format("无法在 {}:{} 上监听：端口 {} 无效（HttpPort 应为 0 到 65535 之间的整数）",
                                             http_addr, port, port)});
  }
  return ListenAddress{std::string(text::Unbracketed(http_addr)), static_cast<std::uint16_t>(port)};
}

std::string Describe(const ListenAddress& address) {
  if (address.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", address.host, address.port);
  return fmt::format("{}:{}", address.host, address.port);
}

}  // namespace brindle::platform::web
