#include "platform/log/report.h"

#include <cstdio>
#include <string>

namespace brindle::platform::log {

void ReportProblem(std::string_view message) noexcept {
  try {
    // One write per line, so that reports from several threads do not interleave.
    std::string line = "brindle: log: ";
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // Out of memory: there is nowhere left to report to.
  }
}

}  // namespace brindle::platform::log
