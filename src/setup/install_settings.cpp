#include "setup/install_settings.h"

#include <optional>

#include "platform/config/config.h"
#include "platform/sys/hex.h"
#include "platform/text/ascii.h"

namespace brindle::setup {
namespace {

constexpr std::string_view kPathField = "conf";

std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const auto high = platform::text::HexDigitValue(hex[i]);
    const auto low = platform::text::HexDigitValue(hex[i + 1]);
    if (!high || !low) return std::nullopt;
    bytes += static_cast<char>(*high * 16 + *low);
  }
  return bytes;
}

std::expected<void, platform::Error> CheckPort(std::string_view property, std::string_view value) {
  const bool digits_only = value.find_first_not_of("0123456789") == std::string_view::npos;
  const auto number = platform::config::ParseInt(value);
  if (!digits_only || !number || *number > 65535) {
    return std::unexpected(platform::Error{std::string(property) + " must be a port number from 0 to 65535"});
  }
  return {};
}

}  // namespace

std::expected<std::vector<platform::config::SettingChange>, platform::Error> SettingChangesFromProperties(
    const std::map<std::string, std::string, std::less<>>& properties) {
  std::vector<platform::config::SettingChange> changes;
  for (const auto& [property, key] : kInstallProperties) {
    const auto given = properties.find(property);
    if (given == properties.end() || given->second.empty()) continue;
    if (property == "HTTPPORT") {
      if (auto port = CheckPort(property, given->second); !port) return std::unexpected(port.error());
    }
    if (auto encoded = platform::config::EncodeValue(property, given->second); !encoded) {
      return std::unexpected(encoded.error());
    }
    changes.push_back({std::string(key), given->second});
  }
  return changes;
}

// One line per field, "name=hex": the path first, then each change.
std::string EncodeSettingsTask(const SettingsTask& task) {
  std::string text = std::string(kPathField) + "=" + platform::sys::LowerHex(task.conf_path);
  for (const auto& change : task.changes) {
    text += "\n" + change.key + "=" + platform::sys::LowerHex(change.value);
  }
  return text;
}

std::expected<SettingsTask, platform::Error> DecodeSettingsTask(std::string_view text) {
  SettingsTask task;
  bool first = true;
  while (!text.empty() || first) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t equals = line.find('=');
    const auto value = equals == std::string_view::npos ? std::nullopt : DecodeHex(line.substr(equals + 1));
    if (!value || equals == 0 || (first && line.substr(0, equals) != kPathField)) {
      return std::unexpected(platform::Error{"the installer's settings data is damaged"});
    }
    if (first) {
      task.conf_path = *value;
      first = false;
    } else {
      task.changes.push_back({std::string(line.substr(0, equals)), *value});
    }
  }
  return task;
}

}  // namespace brindle::setup
