#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "setup/zip_install.h"

namespace brindle::setup {

// The named service as the service manager has it, or nothing when there is no such service.
std::expected<std::optional<ServiceRecord>, platform::Error> FindService(std::string_view name);

// Stops the service when it runs, waits until its process has ended (so that its program file is
// free), then deletes it. A service that does not stop in time is an error and is left registered.
std::expected<void, platform::Error> StopAndDeleteService(const ServiceRecord& service);

// Puts the service back as recorded: registered with its settings and description (created again,
// or reconfigured when a service of that name exists), its event-log source present, and started
// when it was running.
std::expected<void, platform::Error> RestoreService(const ServiceRecord& service);

// Gives the service exactly this command line, unless it has it already; true when it changed.
std::expected<bool, platform::Error> SetServiceCommandLine(std::string_view name, const std::string& command_line);

}  // namespace brindle::setup
