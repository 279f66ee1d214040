#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace brindle::platform::sys {

// Paths travel through the program as UTF-8 byte strings; these convert at the file-system edge,
// so that Windows never reinterprets them in the ANSI code page.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

}  // namespace brindle::platform::sys
