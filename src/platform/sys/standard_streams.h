#pragma once

namespace brindle::platform::sys {

// Makes standard output and error carry the program's bytes unchanged (UTF-8 text with LF line
// ends on every platform). On Windows this switches the console to UTF-8; the console's earlier
// code page and mode (which the log's console output changes too) are remembered here.
void UseBinaryStandardStreams();

// Gives the console back the code page and mode it had before UseBinaryStandardStreams, which
// also registers this to run at exit. Call it before leaving through std::_Exit, which skips
// exit handlers. Calling it more than once does no harm.
void RestoreConsole() noexcept;

}  // namespace brindle::platform::sys
