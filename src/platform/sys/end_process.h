#pragma once

namespace brindle::platform::sys {

// Ends the process at once with `status`, running no destructors or exit handlers: the caller has
// written out what must be kept while other threads may still be blocked in their work. On
// Windows through TerminateProcess: under Wine, ExitProcess with threads still blocked sometimes
// ends the process by SIGKILL instead of with the status.
[[noreturn]] void EndProcess(int status) noexcept;

}  // namespace brindle::platform::sys
