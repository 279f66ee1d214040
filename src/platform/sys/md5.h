#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::sys {

// The MD5 digest of bytes as 32 lowercase hexadecimal digits.
std::expected<std::string, Error> Md5Hex(std::string_view bytes);

}  // namespace brindle::platform::sys
