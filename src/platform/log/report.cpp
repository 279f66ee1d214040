#include "platform/log/report.h"

#include <fmt/format.h>

#include <string>

#include "platform/log/fault_text.h"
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

void ReportCurrentFault(std::string_view context, std::string_view subject) noexcept {
  try {
    const std::string text = subject.empty() ? std::string(context) : fmt::format(fmt::runtime(context), subject);
    ReportProblem(CurrentFaultText(text));
  } catch (...) {
    ReportProblem(context);  // out of memory or a bad context: the bare context is still worth a line
  }
}

}  // namespace brindle::platform::log
