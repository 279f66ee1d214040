/*
 * Decides from environment variables whether a URL is fetched through a proxy. ChooseProxy takes
 * the variable for the URL's scheme, exempts local hosts, then walks the NO_PROXY list, where one
 * matching entry means a direct connection. Host and entries are lower-cased before they meet, so
 * the comparisons can be exact. Host names are not resolved: address entries match only hosts
 * written as addresses.
 */
#include <algorithm>

#include "platform/http/client.h"
#include "platform/http/ip_address.h"
#include "platform/http/url.h"
#include "platform/sys/process/environment.h"
#include "platform/text/ascii.h"
#include "platform/text/host_port.h"

namespace brindle::platform::http {
namespace {

// The upper-case variable wins over the lower-case one.
std::string FirstSet(const Environment& env, std::string_view upper, std::string_view lower) {
  std::string value = env(upper);
  // An empty upper-case variable counts as unset and gives way to the lower-case one.
  return value.empty() ? env(lower) : value;
}

// A NO_PROXY entry split into host and port; a bare IPv6 address has no port.
std::pair<std::string_view, std::string_view> SplitEntry(std::string_view entry) {
  const auto split = text::SplitHostPort(entry, text::HostPortReading::kFirst);
  if (!split) return {entry, {}};
  const std::string_view rest = split->rest;
  if (entry.starts_with('[')) return {split->host, rest.starts_with(':') ? rest.substr(1) : std::string_view()};
  // A second colon marks a bare IPv6 address such as "fd00::1", kept whole; "example.com:8080" has
  // one and is split.
  if (rest.empty() || rest.find(':', 1) != std::string_view::npos) return {entry, {}};
  return {split->host, rest.substr(1)};
}

bool EntryMatches(std::string_view entry, const std::string& host, const std::string& port,
                  const std::optional<IpAddress>& ip) {
  if (entry.find('/') != std::string_view::npos) {
    const auto network = ParseCidr(entry);
    return network && ip && network->Contains(*ip);
  }
  auto [entry_host, entry_port] = SplitEntry(entry);
  if (entry_host.empty() || (!entry_port.empty() && entry_port != port)) return false;
  // Addresses are compared as bytes, so different spellings of one address match, and an address
  // entry never reaches the suffix rules below.
  if (const auto entry_ip = ParseIp(entry_host)) return ip && *ip == *entry_ip;
  if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
  // "*.example.com" has become ".example.com" here, which matches subdomains but not example.com
  // itself.
  if (entry_host.starts_with('.')) return host.ends_with(entry_host);
  // A plain entry covers the domain and its subdomains; the added dot keeps "example.com" from
  // matching "badexample.com".
  return host == entry_host || host.ends_with("." + std::string(entry_host));
}

bool Bypassed(std::string_view no_proxy, const std::string& host, const std::string& port,
              const std::optional<IpAddress>& ip) {
  while (!no_proxy.empty()) {
    const std::size_t comma = std::min(no_proxy.find(','), no_proxy.size());
    const std::string entry = text::ToLowerAscii(text::Trim(no_proxy.substr(0, comma), text::kSpaceAndTab));
    // Clamped because the last entry has no comma after it.
    no_proxy.remove_prefix(std::min(comma + 1, no_proxy.size()));
    if (entry == "*") return true;
    if (!entry.empty() && EntryMatches(entry, host, port, ip)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ChooseProxy(std::string_view url, const Environment& env) {
  const auto parsed = ParseUrl(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  std::string proxy;
  if (parsed->scheme == "https") {
    proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (parsed->scheme == "http") {
    // Under CGI, HTTP_PROXY may come from a request's "Proxy:" header, so it cannot be trusted.
    if (!env("REQUEST_METHOD").empty()) return std::nullopt;
    proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::nullopt;

  const std::string host = text::ToLowerAscii(parsed->host);
  const std::optional<IpAddress> ip = ParseIp(host);
  // Local hosts go direct whatever NO_PROXY says.
  if (host == "localhost" || (ip && IsLoopback(*ip))) return std::nullopt;
  if (Bypassed(FirstSet(env, "NO_PROXY", "no_proxy"), host, parsed->PortOrDefault(), ip)) return std::nullopt;
  // A value such as "proxy.example:3128" is taken as an http proxy.
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace brindle::platform::http
