#include "platform/http/winhttp_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/http/ip_address.h"
#include "platform/http/url.h"
#include "platform/text/ascii.h"
#include "platform/text/host_port.h"
#include "platform/text/percent.h"

namespace brindle::platform::http {
namespace {

// Letters, digits, '-', '.', '_' and the UTF-8 bytes of international names.
bool IsHostByte(char c) {
  return text::IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// The URL with its password replaced, for messages.
std::string Redacted(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const std::size_t colon = url.substr(0, at).find(':', start);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

Failure Invalid(std::string_view url, std::string_view reason) {
  return {ErrorKind::Send, fmt::format("代理 URL {} 有误：{}", Quote(Redacted(url)), reason)};
}

}  // namespace

std::expected<WinHttpProxy, Failure> ParseWinHttpProxy(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return std::unexpected(Invalid(url, "含有空白或控制字符"));
  }
  std::string_view rest = url;
  std::string scheme = "http";
  if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    if (scheme_end == 0) return std::unexpected(Invalid(url, "“://”前缺少协议名"));
    scheme = std::string(url.substr(0, scheme_end));
    scheme = text::ToLowerAscii(scheme);
    rest.remove_prefix(scheme_end + 3);
  }
  if (scheme != "http") {
    return std::unexpected(
        Failure{ErrorKind::Send, fmt::format("不支持代理协议 {}（WinHTTP 只能通过 http 代理）", Quote(scheme))});
  }

  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host_port = authority;
  WinHttpProxy proxy;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    host_port.remove_prefix(at + 1);
    const std::size_t colon = user_info.find(':');
    // Decoded as curl does for a proxy's user name and password: "+" stays a plus.
    const auto user = text::PercentDecode(user_info.substr(0, colon));
    const auto password = text::PercentDecode(colon == std::string_view::npos ? "" : user_info.substr(colon + 1));
    if (!user || !password) {
      return std::unexpected(Invalid(url, "用户名或密码中有无效的百分号转义"));
    }
    proxy.user = *user;
    proxy.password = *password;
  }

  const auto split = text::SplitHostPort(host_port, text::HostPortReading::kFirst);
  if (!split) return std::unexpected(Invalid(url, "主机的 IPv6 地址缺少右方括号“]”"));
  std::string host(split->host);
  const std::string_view colon_port = split->rest;
  if (host_port.starts_with('[')) {
    if (host.find(':') == std::string::npos || !ParseIp(host)) {
      return std::unexpected(Invalid(url, "IPv6 地址无效"));
    }
    host = "[" + host + "]";
  }
  if (host.empty()) return std::unexpected(Invalid(url, "缺少主机名"));
  if (!host.starts_with('[') && !std::ranges::all_of(host, IsHostByte)) {
    return std::unexpected(Invalid(url, fmt::format("主机名 {} 无效", Quote(host))));
  }

  unsigned port = 80;
  if (!colon_port.empty()) {
    const std::string_view digits = colon_port.substr(1);
    const bool all_digits =
        colon_port[0] == ':' && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits) return std::unexpected(Invalid(url, fmt::format("端口 {} 无效", Quote(colon_port))));
    // An empty port after the colon is the default one, as in any http URL.
    if (!digits.empty() &&
        (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc() || port == 0 ||
         port > 65535)) {
      return std::unexpected(Invalid(url, fmt::format("端口 {} 无效", Quote(colon_port))));
    }
  }
  proxy.host_port = fmt::format("{}:{}", host, port);
  return proxy;
}

}  // namespace brindle::platform::http
