#pragma once

#include <array>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/config/edit.h"
#include "platform/error.h"

namespace brindle::setup {

// An installer property that sets one key of conf/app.conf, and the key as a new line spells it.
struct InstallProperty {
  std::string_view property;
  std::string_view key;
};

inline constexpr std::array<InstallProperty, 5> kInstallProperties{{
    {"MCADDR", "mcaddr"},
    {"MCSECRET", "mcsecret"},
    {"MCAPI", "mcapi"},
    {"MEMO", "memo"},
    {"HTTPPORT", "HttpPort"},
}};

// The changes the given properties ask for (property name to value; an empty value is a property
// not given and changes nothing), in the order of kInstallProperties. A value that no line of the
// file can carry, or an HTTPPORT that is not a port number, is an error that names the property and
// never shows the value: it may be the secret.
std::expected<std::vector<platform::config::SettingChange>, platform::Error> SettingChangesFromProperties(
    const std::map<std::string, std::string, std::less<>>& properties);

// What the installer hands from the step that reads its properties to the step that writes the
// file: the file's path and the changes, in one text that any bytes survive.
struct SettingsTask {
  std::string conf_path;
  std::vector<platform::config::SettingChange> changes;
};
std::string EncodeSettingsTask(const SettingsTask& task);
std::expected<SettingsTask, platform::Error> DecodeSettingsTask(std::string_view text);

// The sample configuration the installer starts from when conf/app.conf is missing or unreadable.
std::string_view SampleConfiguration();

}  // namespace brindle::setup
