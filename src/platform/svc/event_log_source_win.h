#pragma once

#include <expected>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::svc {

// The Application event-log source named after the service, under the local machine's registry.
// A key that already exists is accepted unchanged; a key made here whose values cannot be written
// is removed again.
std::expected<void, Error> SetupEventLogSource(std::string_view name);
std::expected<void, Error> RemoveEventLogSource(std::string_view name);

}  // namespace brindle::platform::svc
