#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::sys {

// Paths travel through the program as UTF-8 byte strings; these convert at the file-system edge,
// so that Windows never reinterprets them in the ANSI code page. On Windows a path is UTF-16, so
// text that is not valid UTF-8 cannot name a file there and gives an error; a POSIX path is
// bytes and takes any text. Neither conversion throws.
std::expected<std::filesystem::path, Error> PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace brindle::platform::sys
