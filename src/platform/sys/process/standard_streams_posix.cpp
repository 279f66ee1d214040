#include "platform/sys/process/process.h"

namespace brindle::platform::sys {

void UseBinaryStandardStreams() {}

void RestoreConsole() noexcept {}

}  // namespace brindle::platform::sys
