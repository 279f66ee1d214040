#include "platform/text/host_port.h"

namespace brindle::platform::text {

std::optional<HostPort> SplitHostPort(std::string_view text, HostPortReading reading) {
  const bool first = reading == HostPortReading::kFirst;
  if (text.starts_with('[') && reading != HostPortReading::kLastColon) {
    const std::size_t close = first ? text.find(']') : text.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    return HostPort{text.substr(1, close - 1), text.substr(close + 1)};
  }
  const std::size_t colon = first ? text.find(':') : text.rfind(':');
  const std::string_view host = text.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  if (host.starts_with('[') && host.find(']') == std::string_view::npos) return std::nullopt;
  return HostPort{Unbracketed(host), rest};
}

std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace brindle::platform::text
