#include "platform/sys/process/process.h"

#include <cstdlib>

namespace brindle::platform::sys {

void EndProcess(int status) noexcept { std::_Exit(status); }

}  // namespace brindle::platform::sys
