#include "platform/sys/files/path.h"

namespace brindle::platform::sys {

std::expected<std::filesystem::path, Error> PathFromUtf8(std::string_view utf8) { return std::filesystem::path(utf8); }

std::string Utf8FromPath(const std::filesystem::path& path) { return path.native(); }

}  // namespace brindle::platform::sys
