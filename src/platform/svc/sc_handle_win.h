#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

namespace brindle::platform::svc {

struct ScHandleCloser {
  void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};

// A handle of the service manager or of one service, closed when it goes.
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

}  // namespace brindle::platform::svc
