#include "setup/action_data.h"

#include <optional>

#include "platform/text/hex.h"

namespace brindle::setup {

std::string EncodeActionData(const std::vector<ActionField>& fields) {
  std::string text;
  for (const auto& [name, value] : fields) {
    if (!text.empty()) text += '\n';
    // Hex keeps line breaks and "=" in a value from breaking the format: dir with "a=b" becomes
    // "dir=613d62". Names are written as they are and must contain neither.
    text += name + "=" + platform::text::LowerHex(value);
  }
  return text;
}

std::expected<std::vector<ActionField>, platform::Error> DecodeActionData(std::string_view text) {
  std::vector<ActionField> fields;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t equals = line.find('=');
    const auto value =
        equals == std::string_view::npos ? std::nullopt : platform::text::DecodeHex(line.substr(equals + 1));
    if (!value || equals == 0) return std::unexpected(platform::Error{"安装程序传给安装步骤的数据已损坏"});
    fields.emplace_back(std::string(line.substr(0, equals)), *value);
  }
  return fields;
}

}  // namespace brindle::setup
