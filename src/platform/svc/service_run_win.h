#pragma once

#include <expected>
#include <string_view>

#include "platform/error.h"
#include "platform/svc/service.h"

namespace brindle::platform::svc {

// Whether the service control manager started this process.
bool StartedByServiceManager();

// Connects to the service manager as the named service and runs the program under it until the
// service has stopped.
std::expected<void, Error> RunAsService(Program& program, std::string_view name);

// Runs the program in the foreground until Ctrl+C or Ctrl+Break.
std::expected<void, Error> RunInForeground(Program& program);

}  // namespace brindle::platform::svc
