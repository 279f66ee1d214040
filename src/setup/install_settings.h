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

inline constexpr std::array<InstallProperty, 7> kInstallProperties{{
    {"MCADDR", "mcaddr"},
    {"MCSECRET", "mcsecret"},
    {"MCAPI", "mcapi"},
    {"MEMO", "memo"},
    {"HTTPPORT", "HttpPort"},
    {"HTTPADDR", "HTTPAddr"},
    {"RESETFROM", "reset_from"},
}};

// The changes the given properties ask for (property name to value; an empty value is a property
// not given and changes nothing), in the order of kInstallProperties. A value that no line of the
// file can carry, an HTTPPORT that is not a port number, an HTTPADDR that is not an IP address or a
// RESETFROM that is not a list of addresses and address blocks is an error that names the property
// and never shows the value, as it may be the secret; only RESETFROM's names the entry it cannot
// read, so that the operator finds it in a long list.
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
