#pragma once

#include <string>

#include "platform/sys/file.h"

namespace brindle::platform::sys {

// The part of ReadFileTail shared by the systems. window holds the file's last max_bytes + 1
// bytes when the file is longer than max_bytes (its first byte is the one just before the last
// max_bytes), or the whole file otherwise (starts_file).
FileTail WholeLinesOf(std::string window, bool starts_file);

}  // namespace brindle::platform::sys
