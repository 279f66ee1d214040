// The entry point: reads the command line and hands the program's path and the words after it to
// the agent, which runs what they ask for.
#include <span>
#include <string>
#include <vector>

#include "agent/command.h"
#include "platform/sys/process/process.h"

int main(int argc, char** argv) {
  brindle::platform::sys::UseBinaryStandardStreams();
  const std::vector<std::string> command_line = brindle::platform::sys::CommandLineArguments(argc, argv);
  if (command_line.empty()) return brindle::agent::RunCommand("", {});
  return brindle::agent::RunCommand(command_line.front(), std::span(command_line).subspan(1));
}
