#pragma once

#include <cstdint>

namespace brindle::platform::sys {

std::uint32_t CurrentProcessId();

// Whether a process with this id is running; one that this process may not inspect counts as
// running.
bool ProcessIsRunning(std::uint32_t process_id);

}  // namespace brindle::platform::sys
