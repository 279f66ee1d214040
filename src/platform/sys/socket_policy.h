#pragma once

namespace brindle::platform::sys {

// Whether a listener should set SO_REUSEADDR: on POSIX it only lets a restarted server bind while
// old connections linger; on Windows it would let a second server take the same port, so there a
// busy port must stay an error.
bool ListenersReuseAddress();

}  // namespace brindle::platform::sys
