#include "platform/sys/process/process.h"

#include <windows.h>

#include <cstdlib>

namespace brindle::platform::sys {

void EndProcess(int status) noexcept {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  std::_Exit(status);  // only should terminating itself be refused
}

}  // namespace brindle::platform::sys
