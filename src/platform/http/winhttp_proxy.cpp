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

Error Invalid(std::string_view url, std::string_view reason) {
  return Error{fmt::format("代理 URL {} 有误：{}", Quote(Redacted(url)), reason), ErrorKind::kSendFailed};
}

// A space or a control byte, which no proxy URL may hold.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }

// What follows "http://", or the whole URL when it names no scheme; an error for any other scheme.
std::expected<std::string_view, Error> AfterHttpScheme(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return url;
  if (scheme_end == 0) return std::unexpected(Invalid(url, "“://”前缺少协议名"));
  const std::string scheme = text::ToLowerAscii(url.substr(0, scheme_end));
  if (scheme != "http") {
    return std::unexpected(
        Error{fmt::format("不支持代理协议 {}（WinHTTP 只能通过 http 代理）", Quote(scheme)), ErrorKind::kSendFailed});
  }
  return url.substr(scheme_end + 3);
}

// Puts the user name and password before the authority's last "@" into proxy, decoded as curl
// decodes a proxy's ("+" stays a plus); the host and port come back.
std::expected<std::string_view, Error> TakeCredentials(std::string_view url, std::string_view authority,
                                                       WinHttpProxy& proxy) {
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return authority;
  const std::string_view user_info = authority.substr(0, at);
  const std::size_t colon = user_info.find(':');
  const auto user = text::PercentDecode(user_info.substr(0, colon));
  const auto password = text::PercentDecode(colon == std::string_view::npos ? "" : user_info.substr(colon + 1));
  if (!user || !password) return std::unexpected(Invalid(url, "用户名或密码中有无效的百分号转义"));
  proxy.user = *user;
  proxy.password = *password;
  return authority.substr(at + 1);
}

// The host as WinHTTP takes it, an IPv6 address in brackets.
std::expected<std::string, Error> CheckedHost(std::string_view url, std::string_view host_text, bool bracketed) {
  std::string host(host_text);
  if (bracketed) {
    if (host.find(':') == std::string::npos || !ParseIp(host)) return std::unexpected(Invalid(url, "IPv6 地址无效"));
    host = "[" + host + "]";
  }
  if (host.empty()) return std::unexpected(Invalid(url, "缺少主机名"));
  if (!host.starts_with('[') && !std::ranges::all_of(host, IsHostByte)) {
    return std::unexpected(Invalid(url, fmt::format("主机名 {} 无效", Quote(host))));
  }
  return host;
}

// The port of ":port" after the host; an empty one, or none, is the default, as in any http URL.
std::expected<unsigned, Error> CheckedPort(std::string_view url, std::string_view colon_port) {
  unsigned port = 80;
  if (colon_port.empty()) return port;
  const std::string_view digits = colon_port.substr(1);
  const bool all_digits = colon_port[0] == ':' && std::ranges::all_of(digits, text::IsAsciiDigit);
  if (!all_digits ||
      (!digits.empty() && (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc() ||
                           port == 0 || port > 65535))) {
    return std::unexpected(Invalid(url, fmt::format("端口 {} 无效", Quote(colon_port))));
  }
  return port;
}

}  // namespace

std::expected<WinHttpProxy, Error> ParseWinHttpProxy(std::string_view url) {
  if (std::ranges::any_of(url, IsBlankOrControl)) return std::unexpected(Invalid(url, "含有空白或控制字符"));
  const auto rest = AfterHttpScheme(url);
  if (!rest) return std::unexpected(rest.error());
  WinHttpProxy proxy;
  const auto host_port = TakeCredentials(url, rest->substr(0, rest->find_first_of("/?#")), proxy);
  if (!host_port) return std::unexpected(host_port.error());
  const auto split = text::SplitHostPort(*host_port, text::HostPortReading::kFirst);
  if (!split) return std::unexpected(Invalid(url, "主机的 IPv6 地址缺少右方括号“]”"));
  const auto host = CheckedHost(url, split->host, host_port->starts_with('['));
  if (!host) return std::unexpected(host.error());
  const auto port = CheckedPort(url, split->rest);
  if (!port) return std::unexpected(port.error());
  proxy.host_port = fmt::format("{}:{}", *host, *port);
  return proxy;
}

}  // namespace brindle::platform::http
