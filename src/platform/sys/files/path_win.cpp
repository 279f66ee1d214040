#include "platform/sys/files/path.h"

#include "platform/sys/errors/windows_error.h"
#include "platform/text/utf8.h"

namespace brindle::platform::sys {

std::expected<std::filesystem::path, Error> PathFromUtf8(std::string_view utf8) {
  if (!text::IsValidUtf8(utf8)) {
    return std::unexpected(Error{"路径 \"" + text::RepairUtf8(utf8) + "\" 不是有效的 UTF-8 文本"});
  }
  return std::filesystem::path(WideFromUtf8(utf8));
}

// Lone surrogates, which Windows allows in names, come out as U+FFFD instead of throwing.
std::string Utf8FromPath(const std::filesystem::path& path) { return Utf8FromWide(path.native()); }

}  // namespace brindle::platform::sys
