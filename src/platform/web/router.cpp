#include "platform/web/router.h"

#include <array>

#include "platform/text/ascii.h"
#include "platform/web/path_clean.h"

namespace brindle::platform::web {
namespace {

// The cleaned path without its trailing slash, so "/a/" and "/a" reach the same route; storage
// holds it only when the path was not clean already.
std::string_view RoutingForm(std::string_view path, std::string& storage) {
  std::string_view cleaned = path;
  if (!IsCleanPath(path)) cleaned = storage = CleanPath(path);
  if (cleaned.size() > 1 && cleaned.ends_with('/')) cleaned.remove_suffix(1);
  return cleaned;
}

std::string RoutingForm(std::string_view path) {
  std::string storage;
  return std::string(RoutingForm(path, storage));
}

// A prefix in the form "/api" (or "" for the root), ready to have "/controller" appended.
std::string PrefixForm(std::string_view prefix) {
  std::string cleaned = RoutingForm(prefix);
  return cleaned == "/" ? std::string() : cleaned;
}

}  // namespace

bool IsKnownMethod(std::string_view method) {
  for (const auto known : kKnownMethods) {
    if (method == known) return true;
  }
  return false;
}

void Router::AddFixed(std::string_view path, std::string action) {
  std::string base = RoutingForm(path);
  std::string pattern = base;
  fixed_.push_back(Route{std::move(base), std::move(pattern), std::move(action)});
}

void Router::AddController(std::string_view prefix, std::string_view controller,
                           const std::vector<std::string>& action_names) {
  const std::string base = PrefixForm(prefix);
  for (const auto& action : action_names) {
    const std::string spelled = base + "/" + std::string(controller) + "/" + action;
    const std::string lower = base + "/" + text::ToLowerAscii(controller) + "/" + text::ToLowerAscii(action);
    open_ended_.push_back(Route{lower, lower + "/*", action});
    if (spelled != lower) open_ended_.push_back(Route{spelled, spelled + "/*", action});
  }
}

std::optional<RouteMatch> Router::Match(std::string_view path) const {
  std::string storage;
  const std::string_view cleaned = RoutingForm(path, storage);
  if (auto found = MatchCleaned(cleaned)) return found;
  const std::size_t last_slash = cleaned.rfind('/');
  for (const std::string_view ending : {".json", ".xml", ".html"}) {
    if (cleaned.ends_with(ending) && cleaned.size() - ending.size() > last_slash + 1) {
      return MatchCleaned(cleaned.substr(0, cleaned.size() - ending.size()));
    }
  }
  return std::nullopt;
}

std::optional<RouteMatch> Router::MatchCleaned(std::string_view path) const {
  for (const auto& route : fixed_) {
    if (path == route.base) return RouteMatch{route.action, route.pattern};
  }
  for (const auto& route : open_ended_) {
    if (!path.starts_with(route.base)) continue;
    if (path.size() == route.base.size() || path[route.base.size()] == '/') {
      return RouteMatch{route.action, route.pattern};
    }
  }
  return std::nullopt;
}

}  // namespace brindle::platform::web
