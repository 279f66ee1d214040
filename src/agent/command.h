#pragma once

#include <span>
#include <string>
#include <string_view>

namespace brindle::agent {

// Runs what the command line asks for and returns the exit status. The settings are read from the
// conf folder beside the program first; no word runs the agent (as a service when the service
// manager started it, otherwise in the foreground), as does "service"; "install", "uninstall",
// "start" and "stop" manage the installed service. Running the agent does not return.
int RunCommand(std::string_view program_path, std::span<const std::string> words);

}  // namespace brindle::agent
