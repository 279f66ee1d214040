#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

// A Brindle service that was installed from the zip package (`brindle.exe install` run by hand),
// which the MSI takes over: it stops and removes that service, carries its machine token and
// settings into its own folder and installs its own service in its place. A failed install puts
// the old service back from the record kept here.
namespace brindle::setup {

// The folder of a zip install's program, with its closing backslash, when `command_line` runs a
// program named brindle.exe (in any case) with the one argument "service", as `brindle.exe
// install` registers it; nothing for any other command line (another program's service that
// happens to be named Brindle).
std::optional<std::string> ZipInstallFolder(std::string_view command_line);

// A service as the service manager has it: enough to register it again exactly.
struct ServiceRecord {
  std::string name;
  std::string display_name;
  std::string description;
  std::string command_line;
  std::string account;
  std::uint32_t type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  bool running = false;
};

// What the deferred steps of a take-over need: the service as it was, the zip install's folder
// and the MSI's installation folder (both with their closing backslash).
struct TakeOverTask {
  ServiceRecord service;
  std::string zip_folder;
  std::string install_folder;
};
std::string EncodeTakeOverTask(const TakeOverTask& task);
std::expected<TakeOverTask, platform::Error> DecodeTakeOverTask(std::string_view text);

// The configuration file whose edit the installer checks before it changes anything: the one in
// the installation folder; when that has none and a zip install is taken over, the zip install's,
// which is carried over before the settings are written.
std::string SettingsFileToEdit(const std::string& install_folder, const std::optional<std::string>& zip_folder);

// Carries a zip install's identity and settings into the installation folder and returns the
// files written (relative, with '\' on Windows): runtime\token when the folder has none, and the
// files of conf\ (app.conf and what it includes) when the folder has no conf\app.conf. A file
// already there is never replaced, and each is written atomically. `secure_conf_folder` is called
// on the installation folder's conf\ before the first file (which may hold the MC secret) goes in.
std::expected<std::vector<std::string>, platform::Error> CarryOverZipFiles(
    const std::string& zip_folder, const std::string& install_folder,
    const std::function<std::expected<void, platform::Error>(const std::string& conf_folder)>& secure_conf_folder);

}  // namespace brindle::setup
