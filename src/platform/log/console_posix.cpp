#include <cstdio>

#include "platform/log/console_output.h"

namespace brindle::platform::log {

ConsoleOutput::ConsoleOutput() = default;

void ConsoleOutput::Write(const ConsoleLine& line) noexcept {
  try {
    const std::string bytes = ConsoleBytes(line);
    // Through stdio, so that the line keeps its place among other output of the program.
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  } catch (...) {
    // Out of memory: the console copy of this line is dropped.
  }
}

}  // namespace brindle::platform::log
