#include "platform/error.h"
#include "platform/sys/errors/windows_error.h"

namespace brindle::platform {

std::string ErrorCodeText(const std::error_code& code) {
  if (code.category() == std::system_category()) return sys::WindowsErrorMessage(static_cast<DWORD>(code.value()));
  return code.message();
}

}  // namespace brindle::platform
