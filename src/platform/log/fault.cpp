#include "platform/log/fault.h"

#include <string>
#include <utility>

#include "platform/log/fault_text.h"
#include "platform/log/logger.h"
#include "platform/sys/process/process.h"

namespace brindle::platform::log {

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

}  // namespace brindle::platform::log
