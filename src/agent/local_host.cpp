/*
 * Decides whether a Host header belongs to this machine by splitting off the port, normalising the
 * name and testing it against each accepted kind in turn.
 */
#include "agent/local_host.h"

#include <algorithm>

#include "platform/http/ip_address.h"
#include "platform/text/ascii.h"
#include "platform/text/host_port.h"

namespace brindle::agent {

namespace text = platform::text;

bool HostNamesThisMachine(std::string_view host_header, const std::vector<std::string>& machine_names) {
  if (host_header.empty()) return true;
  const auto split = text::SplitHostPort(host_header, text::HostPortReading::kLast);
  if (!split) return false;
  const std::string_view port = split->rest;
  // A lone ":" passes, since all_of holds for an empty range, while ":80a" is refused.
  if (!port.empty() && !(port.front() == ':' && std::all_of(port.begin() + 1, port.end(), text::IsAsciiDigit))) {
    return false;
  }
  std::string name = text::ToLowerAscii(split->host);
  // Removes one trailing dot only.
  if (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  if (platform::http::ParseIp(name)) return true;
  return std::ranges::find(machine_names, name) != machine_names.end();
}

}  // namespace brindle::agent
