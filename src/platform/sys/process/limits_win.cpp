#include "platform/sys/process/process.h"

namespace brindle::platform::sys {

// Windows sockets are not counted against a per-process descriptor limit.
void RaiseOpenFileLimit() {}

std::optional<std::size_t> AvailableDescriptors() { return std::nullopt; }

}  // namespace brindle::platform::sys
