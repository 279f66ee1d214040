#pragma once

#include <cstdint>

#include "platform/log/line_format.h"

namespace brindle::platform::log {

// Copies log lines to standard output with the tag in colour. How the colour is shown depends on
// what standard output is, which is looked at once, when the output is made.
class ConsoleOutput {
 public:
  ConsoleOutput();
  void Write(const ConsoleLine& line) noexcept;

 private:
  enum class Mode {
    kBytes,            // a terminal, pipe or file: UTF-8 with ANSI sequences
    kVirtualTerminal,  // a Windows console that understands ANSI sequences
    kAttributes,       // an older Windows console: colour through text attributes
  };
  // Only the Windows console code reads these; the POSIX one always writes bytes.
  [[maybe_unused]] Mode mode_ = Mode::kBytes;
  [[maybe_unused]] void* handle_ = nullptr;
  [[maybe_unused]] std::uint16_t default_attributes_ = 0;
};

}  // namespace brindle::platform::log
