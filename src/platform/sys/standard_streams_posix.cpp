#include "platform/sys/standard_streams.h"

namespace brindle::platform::sys {

void UseBinaryStandardStreams() {}

}  // namespace brindle::platform::sys
