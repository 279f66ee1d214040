#include "platform/web/path_clean.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/text/percent.h"

namespace brindle::platform::web {

std::expected<std::string, Error> PercentDecodePath(std::string_view raw) {
  // Without a '%' nothing is decoded and a NUL byte is the only fault left; most paths are so.
  if (raw.find('%') == std::string_view::npos) {
    if (raw.find('\0') != std::string_view::npos) return std::unexpected(Error{"路径中有 NUL 字节"});
    return std::string(raw);
  }
  auto decoded = text::PercentDecode(raw);
  // Of a NUL byte, an escaped NUL byte and a malformed escape, the one that comes first is named.
  // No '%' can stand inside a well-formed escape, so the first "%00" is the first escaped NUL.
  const std::size_t bad_escape = decoded ? std::string_view::npos : decoded.error().position;
  const std::size_t nul = raw.find('\0');
  const std::size_t escaped_nul = raw.find("%00");
  const std::size_t fault = std::min({bad_escape, nul, escaped_nul});
  if (fault == std::string_view::npos) return std::move(*decoded);
  if (fault == nul) return std::unexpected(Error{"路径中有 NUL 字节"});
  if (fault == escaped_nul) return std::unexpected(Error{"路径中有转义的 NUL 字节（%00）"});
  return std::unexpected(Error{fmt::format("路径中的 URL 转义 \"{}\" 无效", raw.substr(bad_escape, 3))});
}

std::vector<std::string_view> PathSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (!segment.empty() && segment != ".") segments.push_back(segment);
  }
  return segments;
}

bool IsCleanPath(std::string_view path) {
  if (path == "/") return true;
  if (!path.starts_with('/')) return false;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash - start);
    // Only the segment after a trailing slash may be empty, and "/" alone was taken above.
    if (segment.empty()) return slash == std::string_view::npos;
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string CleanPath(std::string_view path) {
  // One pass into one string: every routed request goes through here.
  std::string cleaned;
  cleaned.reserve(path.size() + 1);
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    start = slash + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      cleaned.resize(cleaned.empty() ? 0 : cleaned.rfind('/'));
    } else {
      cleaned.push_back('/');
      cleaned.append(segment);
    }
  }
  if (cleaned.empty()) return "/";
  if (path.ends_with('/')) cleaned.push_back('/');
  return cleaned;
}

}  // namespace brindle::platform::web
