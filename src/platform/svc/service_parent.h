#pragma once

#include <cstdint>
#include <string_view>

namespace brindle::platform::svc {

// Whether a process was started by the service control manager: its parent is the manager's
// services.exe (any case) and it runs in session 0, which a service shares with services.exe.
// The session is the process's own because Windows refuses to say another's session to a
// process without rights on it, and services.exe is protected. Wine puts every process in
// session 1, so there any session will do.
bool IsServiceManagerParent(std::string_view parent_image_name, std::uint32_t own_session, bool under_wine);

}  // namespace brindle::platform::svc
