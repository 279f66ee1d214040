#pragma once

#include <cstdint>
#include <string_view>

namespace brindle::platform::svc {

// Whether a process was started by the service control manager, judged by its parent: the
// manager's services.exe (any case) in session 0. Wine puts every process in session 1, so
// there any session will do.
bool IsServiceManagerParent(std::string_view parent_image_name, std::uint32_t parent_session, bool under_wine);

}  // namespace brindle::platform::svc
