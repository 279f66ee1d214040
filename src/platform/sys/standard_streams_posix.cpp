/*
 * POSIX streams already carry bytes unchanged, so both calls do nothing.
 */
#include "platform/sys/standard_streams.h"

namespace brindle::platform::sys {

void UseBinaryStandardStreams() {}

void RestoreConsole() noexcept {}

}  // namespace brindle::platform::sys
