#include "platform/config/syntax.h"

namespace brindle::platform::config::syntax {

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
