#include "platform/log/fault.h"

#include <fmt/format.h>

#include <exception>

#include "platform/log/logger.h"
#include "platform/log/report.h"
#include "platform/sys/process/process.h"

namespace brindle::platform::log {

std::string CurrentFaultText(std::string_view context) noexcept {
  try {
    std::string text(context);
    if (!text.empty()) text += "：";
    try {
      if (const std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
      text += "没有正在处理的异常";
    } catch (const std::exception& fault) {
      text += fault.what();
    } catch (...) {
      text += "未知异常";
    }
    return text;
  } catch (...) {
    return {};  // out of memory
  }
}

void LogCurrentFault(Level level, std::string_view context, std::source_location where) noexcept {
  LogCurrentFault(Default(), level, context, where);
}

void LogCurrentFault(Logger& logger, Level level, std::string_view context,
                     std::source_location where) noexcept {
  if (!logger.Enabled(level)) return;
  try {
    std::string text = CurrentFaultText(context);
    text += '\n';
    text += sys::CurrentStackTrace(kMaxFaultTrace);
    logger.Write(level, where, std::move(text));
  } catch (...) {
    // Out of memory while describing the fault: nothing more can be said about it.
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
