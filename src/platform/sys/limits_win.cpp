#include "platform/sys/limits.h"

namespace brindle::platform::sys {

// Windows sockets are not counted against a per-process descriptor limit.
void RaiseOpenFileLimit() {}

}  // namespace brindle::platform::sys

#include "platform/sys/socket_policy.h"

namespace brindle::platform::sys {

bool ListenersReuseAddress() { return false; }

}  // namespace brindle::platform::sys
