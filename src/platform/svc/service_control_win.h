#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "platform/error.h"
#include "platform/svc/service_commands.h"

namespace brindle::platform::svc {

// The local service manager opened with full access, as installing and removing need.
std::expected<std::unique_ptr<ServiceManager>, Error> OpenServiceManager();

// Asks the service manager to start the service and returns without waiting for it to run.
std::expected<void, Error> StartInstalledService(std::string_view name);

// Sends the stop control and waits until the service has stopped, for at most the system's
// service kill timeout plus 100 ms.
std::expected<void, Error> StopInstalledService(std::string_view name);

}  // namespace brindle::platform::svc
