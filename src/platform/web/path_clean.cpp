#include "platform/web/path_clean.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/text/percent.h"

namespace brindle::platform::web {

std::expected<std::string, Error> PercentDecodePath(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      if (raw[i] == '\0') return std::unexpected(Error{"path contains a NUL byte"});
      decoded.push_back(raw[i]);
      continue;
    }
    const std::string_view escape = raw.substr(i, 3);
    const auto decoded_byte = text::DecodePercentEscape(escape);
    if (!decoded_byte) return std::unexpected(Error{fmt::format("invalid URL escape \"{}\"", escape)});
    const char byte = *decoded_byte;
    if (byte == '\0') return std::unexpected(Error{"path contains an escaped NUL byte"});
    decoded.push_back(byte);
    i += 2;
  }
  return decoded;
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
