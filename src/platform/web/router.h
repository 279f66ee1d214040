#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::platform::web {

// The methods the router knows, in the order the Allow header lists them.
inline constexpr std::array<std::string_view, 16> kKnownMethods = {
    "GET",     "POST",  "PUT",  "DELETE", "PATCH",    "OPTIONS",   "HEAD", "TRACE",
    "CONNECT", "MKCOL", "COPY", "MOVE",   "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};

// True for the sixteen request methods the server answers (exact, case-sensitive spelling); every
// route accepts all of them, so this is the only method check.
bool IsKnownMethod(std::string_view method);

// What a request path reached.
struct RouteMatch {
  std::string action;   // the action name the route was registered with ("Acl", "Index")
  std::string pattern;  // the route's pattern: "/acl.js" for a fixed route, "/index/acl/*" or
                        // "/Index/Acl/*" for a controller route, "*" standing for any further
                        // segments; templates receive it as "RouterPattern"
};

// Maps cleaned request paths to action names. Routes are kept generic (a name, not a callable) so
// the server wires the actions itself.
class Router {
 public:
  // An exact path such as "/" or "/acl.js".
  void AddFixed(std::string_view path, std::string action);

  // For every action A of the controller C (named without its "Controller" suffix): prefix/c/a and
  // prefix/C/A, each also with any further segments; other mixtures of case match nothing.
  void AddController(std::string_view prefix, std::string_view controller,
                     const std::vector<std::string>& action_names);

  // Matches the cleaned form of path (trailing slash ignored), case-sensitively; fixed routes win
  // over controller routes. When nothing matches and the last segment ends in ".json", ".xml" or
  // ".html" with something before it, the path is tried once more without that ending.
  std::optional<RouteMatch> Match(std::string_view path) const;

 private:
  struct Route {
    std::string base;     // "/acl.js", or "/index/acl" for a controller route
    std::string pattern;  // base, or base + "/*" for a controller route
    std::string action;
  };

  std::optional<RouteMatch> MatchCleaned(std::string_view path) const;

  // Kept apart, each in the order added, so a path is compared only with the routes it can reach
  // that way: exactly (fixed) or by its leading segments (controller routes).
  std::vector<Route> fixed_;
  std::vector<Route> open_ended_;
};

}  // namespace brindle::platform::web
