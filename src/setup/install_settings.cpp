#include "setup/install_settings.h"

#include "platform/config/config.h"
#include "platform/http/ip_address.h"
#include "setup/action_data.h"

namespace brindle::setup {
namespace {

constexpr std::string_view kPathField = "conf";

std::expected<void, platform::Error> CheckPort(std::string_view property, std::string_view value) {
  const bool digits_only = value.find_first_not_of("0123456789") == std::string_view::npos;
  const auto number = platform::config::ParseInt(value);
  if (!digits_only || !number || *number > 65535) {
    return std::unexpected(platform::Error{std::string(property) + " 须为 0 到 65535 之间的端口号"});
  }
  return {};
}

std::expected<void, platform::Error> CheckAddress(std::string_view property, std::string_view value) {
  if (!platform::http::ParseIp(value)) {
    return std::unexpected(platform::Error{std::string(property) + " 须为 IPv4 或 IPv6 地址，不带端口和方括号"});
  }
  return {};
}

std::expected<void, platform::Error> CheckNetworkList(std::string_view property, std::string_view value) {
  if (const auto networks = platform::http::ParseNetworkList(value); !networks) {
    return std::unexpected(
        platform::Error{std::string(property) + " 须为逗号分隔的 IP 地址或地址段：" + networks.error().message});
  }
  return {};
}

// What a property's value must be beyond what a line of the file can carry.
std::expected<void, platform::Error> CheckValue(std::string_view property, std::string_view value) {
  if (property == "HTTPPORT") return CheckPort(property, value);
  if (property == "HTTPADDR") return CheckAddress(property, value);
  if (property == "RESETFROM") return CheckNetworkList(property, value);
  return {};
}

}  // namespace

std::expected<std::vector<platform::config::SettingChange>, platform::Error> SettingChangesFromProperties(
    const std::map<std::string, std::string, std::less<>>& properties) {
  std::vector<platform::config::SettingChange> changes;
  for (const auto& [property, key] : kInstallProperties) {
    const auto given = properties.find(property);
    if (given == properties.end() || given->second.empty()) continue;
    if (auto checked = CheckValue(property, given->second); !checked) return std::unexpected(checked.error());
    if (auto encoded = platform::config::EncodeValue(property, given->second); !encoded) {
      return std::unexpected(encoded.error());
    }
    changes.push_back({std::string(key), given->second});
  }
  return changes;
}

// The path first, then each change.
std::string EncodeSettingsTask(const SettingsTask& task) {
  std::vector<ActionField> fields{{std::string(kPathField), task.conf_path}};
  for (const auto& change : task.changes) fields.emplace_back(change.key, change.value);
  return EncodeActionData(fields);
}

std::expected<SettingsTask, platform::Error> DecodeSettingsTask(std::string_view text) {
  auto fields = DecodeActionData(text);
  if (!fields || fields->empty() || fields->front().first != kPathField) {
    return std::unexpected(platform::Error{"安装程序传给安装步骤的设置数据已损坏"});
  }
  SettingsTask task{.conf_path = std::move(fields->front().second), .changes = {}};
  for (auto field = fields->begin() + 1; field != fields->end(); ++field) {
    task.changes.push_back({std::move(field->first), std::move(field->second)});
  }
  return task;
}

}  // namespace brindle::setup
