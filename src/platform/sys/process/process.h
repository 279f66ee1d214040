#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The running process: its name, words and id, its console streams, its limits, its stack, and
// the way it ends.
namespace brindle::platform::sys {

// The command line as UTF-8 words, the program name first. On Windows they come from the wide
// command line, since main's argv is in the ANSI code page and loses what it cannot show.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Full path of the running executable as the operating system reports it (UTF-8), or empty when
// it cannot be obtained.
std::string ExecutablePath();

std::uint32_t CurrentProcessId();

// Whether a process with this id is running; one that this process may not inspect counts as
// running.
bool ProcessIsRunning(std::uint32_t process_id);

// Lifts the soft limit on open handles to the hard one, so a server can hold thousands of
// connections; where there is no such limit it does nothing.
void RaiseOpenFileLimit();

// How many more descriptors the process may open under its limit now, whatever it holds (its
// parent's leftovers included); nothing where there is no such limit (Windows sockets and
// handles are not counted against one).
std::optional<std::size_t> AvailableDescriptors();

// Makes standard output and error carry the program's bytes unchanged (UTF-8 text with LF line
// ends on every platform). On Windows this switches the console to UTF-8; the console's earlier
// code page and mode (which the log's console output changes too) are remembered here.
void UseBinaryStandardStreams();

// Gives the console back the code page and mode it had before UseBinaryStandardStreams, which
// also registers this to run at exit. Call it before leaving through std::_Exit, which skips
// exit handlers. Calling it more than once does no harm.
void RestoreConsole() noexcept;

// A text of the calling thread's stack, one frame a line, cut to at most max_bytes.
std::string CurrentStackTrace(std::size_t max_bytes);

// Ends the process at once with `status`, running no destructors or exit handlers: the caller has
// written out what must be kept while other threads may still be blocked in their work. On
// Windows through TerminateProcess: under Wine, ExitProcess with threads still blocked sometimes
// ends the process by SIGKILL instead of with the status.
[[noreturn]] void EndProcess(int status) noexcept;

}  // namespace brindle::platform::sys
