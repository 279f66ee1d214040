#include "platform/log/fault_text.h"

#include <exception>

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

}  // namespace brindle::platform::log
