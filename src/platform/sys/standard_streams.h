#pragma once

namespace brindle::platform::sys {

// Makes standard output and error carry the program's bytes unchanged (UTF-8 text with LF line
// ends on every platform).
void UseBinaryStandardStreams();

}  // namespace brindle::platform::sys
