#include "platform/config/syntax.h"

#include <algorithm>

namespace brindle::platform::config::syntax {

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return lower;
}

Line ClassifyLine(std::string_view line) {
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.starts_with('#') || trimmed.starts_with(';')) return {};
  if (trimmed.size() >= 2 && trimmed.starts_with('[') && trimmed.ends_with(']')) {
    return {.kind = Line::Kind::kSection,
            .name = Lower(trimmed.substr(1, trimmed.size() - 2)),
            .value_offset = 0};
  }
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) return {.kind = Line::Kind::kOther, .name = {}, .value_offset = 0};
  return {.kind = Line::Kind::kSetting,
          .name = Lower(Trim(line.substr(0, equals))),
          .value_offset = equals + 1};
}

}  // namespace brindle::platform::config::syntax
