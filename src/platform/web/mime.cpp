#include "platform/web/mime.h"

#include <array>
#include <utility>

#include "platform/text/ascii.h"

namespace brindle::platform::web {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
}};

}  // namespace

std::string_view MimeType(std::string_view extension) {
  if (extension.starts_with('.')) extension.remove_prefix(1);
  for (const auto& [known, type] : kTypes) {
    if (text::EqualsIgnoringCase(extension, known)) return type;
  }
  return "application/octet-stream";
}

}  // namespace brindle::platform::web
