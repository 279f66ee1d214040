#pragma once

namespace brindle::platform::sys {

// Lifts the soft limit on open handles to the hard one, so a server can hold thousands of
// connections; where there is no such limit it does nothing.
void RaiseOpenFileLimit();

}  // namespace brindle::platform::sys
