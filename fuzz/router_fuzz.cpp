// Request paths against the router, the path cleaner and the static-file confinement. The input is
// a raw request path; the checks compare each step with a reference written from its rule:
// cleaning with std::filesystem's lexical normalisation, routing with the agent's route table
// spelled out, and static paths with the confinement rules of both systems.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agent/key_refresher.h"
#include "agent/web_actions.h"
#include "fuzz_support.h"
#include "platform/web/path_clean.h"
#include "platform/web/routes.h"
#include "platform/web/static_path.h"

namespace {

namespace web = brindle::platform::web;
using brindle::fuzz::Shown;

const web::Routes& AgentRoutes() {
  static const web::Routes routes = [] {
    static const brindle::agent::KeyRefresherSlot no_refresher;
    web::Routes made;
    brindle::agent::AddRoutes(made, std::make_shared<const brindle::agent::WebActions>("/nowhere/", "", no_refresher));
    return made;
  }();
  return routes;
}

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// The routing form of a path: lexically normal, rooted, without a trailing slash.
std::string ReferenceRoutingForm(std::string_view path) {
  std::string normal = std::filesystem::path("/" + std::string(path)).lexically_normal().generic_string();
  if (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
  return normal;
}

std::optional<web::RouteMatch> ReferenceExactRoute(std::string_view form) {
  if (form == "/") return web::RouteMatch{"Index", "/"};
  if (form == "/acl.js") return web::RouteMatch{"Js", "/acl.js"};
  const std::vector<std::string> segments = Split(form.substr(1));
  if (segments.size() < 2) return std::nullopt;
  for (const std::string action : {"Index", "Js", "Acl", "Reset", "Test"}) {
    std::string lower = action;
    lower[0] = static_cast<char>(lower[0] - 'A' + 'a');
    if (segments[0] == "index" && segments[1] == lower) return web::RouteMatch{action, "/index/" + lower + "/*"};
    if (segments[0] == "Index" && segments[1] == action) return web::RouteMatch{action, "/Index/" + action + "/*"};
  }
  return std::nullopt;
}

std::optional<web::RouteMatch> ReferenceRoute(std::string_view path) {
  const std::string form = ReferenceRoutingForm(path);
  if (auto found = ReferenceExactRoute(form)) return found;
  const std::string last = Split(form).back();
  for (const std::string_view ending : {".json", ".xml", ".html"}) {
    if (last.size() > ending.size() && last.ends_with(ending)) {
      return ReferenceExactRoute(std::string_view(form).substr(0, form.size() - ending.size()));
    }
  }
  return std::nullopt;
}

bool IsWindowsDevice(std::string_view segment) {
  std::string base(segment.substr(0, segment.find('.')));
  while (base.ends_with(' ')) base.pop_back();
  for (auto& c : base) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == device) return true;
  }
  for (const std::string_view family : {"COM", "LPT"}) {
    if (!base.starts_with(family)) continue;
    const std::string_view number = std::string_view(base).substr(3);
    if (number.size() == 1 && number[0] >= '0' && number[0] <= '9') return true;
    // Windows takes the superscript digits one, two and three (UTF-8) as port numbers too.
    if (number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3") return true;
  }
  return false;
}

bool WindowsAllows(std::string_view segment) {
  for (const char c : segment) {
    if (static_cast<unsigned char>(c) < 0x20 || std::string_view("\\:<>\"|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return !segment.ends_with('.') && !segment.ends_with(' ') && !IsWindowsDevice(segment);
}

void CheckStaticPath(std::string_view relative, web::PathRules rules) {
  const std::filesystem::path root = "/srv/agent/static";
  const auto resolved = web::ResolveStaticPath(root, relative, rules);

  std::vector<std::string> expected;
  bool allowed = relative.find('\0') == std::string_view::npos;
  for (const auto& segment : Split(relative)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || (rules == web::PathRules::kWindows && !WindowsAllows(segment))) allowed = false;
    expected.push_back(segment);
  }
  if (expected.empty()) allowed = false;
  const std::string rules_name = rules == web::PathRules::kWindows ? "Windows" : "POSIX";
  FUZZ_CHECK(resolved.has_value() == allowed,
        rules_name + " rules " + (allowed ? "refused " : "allowed ") + Shown(relative));
  if (!resolved) return;

  const std::string text = resolved->string();
  const std::string prefix = root.string() + "/";
  FUZZ_CHECK(text.starts_with(prefix), "static path left the root: " + Shown(text));
  std::vector<std::string> below = Split(std::string_view(text).substr(prefix.size()));
  FUZZ_CHECK(below == expected, "static path does not name the requested segments: " + Shown(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const std::string cleaned = web::CleanPath(raw);
  FUZZ_CHECK(cleaned.starts_with('/'), "cleaned path not rooted: " + Shown(cleaned));
  FUZZ_CHECK(web::CleanPath(cleaned) == cleaned, "cleaning is not idempotent: " + Shown(cleaned));
  FUZZ_CHECK(cleaned.ends_with('/') == (cleaned == "/" || raw.ends_with('/')), "trailing slash not kept as given");
  std::string routing_form = cleaned;
  if (routing_form.size() > 1 && routing_form.ends_with('/')) routing_form.pop_back();
  FUZZ_CHECK(routing_form == ReferenceRoutingForm(raw),
        "cleaned " + Shown(raw) + " to " + Shown(cleaned) + ", reference " + Shown(ReferenceRoutingForm(raw)));

  const auto decoded = web::PercentDecodePath(raw);
  if (raw.find('%') == std::string_view::npos) {
    FUZZ_CHECK(decoded.has_value() == (raw.find('\0') == std::string_view::npos), "path without escapes refused");
    if (decoded) FUZZ_CHECK(*decoded == raw, "path without escapes changed by decoding");
  }
  const std::string path = decoded ? *decoded : std::string(raw);
  if (decoded) {
    std::string encoded;
    for (const char c : *decoded) encoded += fmt::format("%{:02x}", static_cast<unsigned char>(c));
    const auto again = web::PercentDecodePath(encoded);
    FUZZ_CHECK(again && *again == *decoded, "re-encoded path does not decode to itself");
  }

  const auto match = AgentRoutes().router().Match(path);
  const auto expected = ReferenceRoute(path);
  FUZZ_CHECK(match.has_value() == expected.has_value() &&
            (!match || (match->action == expected->action && match->pattern == expected->pattern)),
        Shown(path) + " routed to " + (match ? match->pattern : "nothing") + ", reference " +
            (expected ? expected->pattern : "nothing"));
  if (match) FUZZ_CHECK(AgentRoutes().Find(match->action) != nullptr, "route names an action that does not exist");

  CheckStaticPath(path, web::PathRules::kPosix);
  CheckStaticPath(path, web::PathRules::kWindows);
  return 0;
}
