#include "platform/log/report.h"

#include <string>

#include "platform/sys/process/standard_error.h"

namespace brindle::platform::log {

void ReportProblem(std::string_view message) noexcept {
  try {
    // One write per line, so that reports from several threads do not interleave.
    std::string line = "brindle 日志：";
    line += message;
    line += '\n';
    sys::WriteStandardError(line);
  } catch (...) {
    // Out of memory: there is nowhere left to report to.
  }
}

}  // namespace brindle::platform::log
