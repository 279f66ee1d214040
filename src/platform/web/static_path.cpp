#include "platform/web/static_path.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/sys/files/path.h"
#include "platform/text/ascii.h"
#include "platform/web/path_clean.h"

namespace brindle::platform::web {
namespace {

// Windows opens a device rather than a file for these base names, whatever the extension; it also
// reads the superscript digits one to three (here in UTF-8) as port numbers.
bool IsDeviceName(std::string_view segment) {
  // "com1 .txt" is cut at its first dot to "com1 ", loses the blank and becomes "COM1", whose
  // remaining "1" marks it as a device.
  std::string_view base = segment.substr(0, segment.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  const std::string upper = text::ToUpperAscii(base);
  for (const std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == device) return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  // Exactly one digit counts: plain "COM" leaves nothing and "COM10" leaves two digits, so both
  // are ordinary names.
  const std::string_view number = std::string_view(upper).substr(3);
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::optional<std::string> WindowsFault(std::string_view segment) {
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::string_view("\\:<>\"|?*").find(c) != std::string_view::npos) {
      return "含有 Windows 另作他用的字符";
    }
  }
  if (segment.ends_with('.') || segment.ends_with(' ')) return "有一段以点或空格结尾";
  if (IsDeviceName(segment)) return "含有设备名";
  return std::nullopt;
}

Error Refused(std::string_view path, std::string_view why) {
  return Error{"拒绝静态文件路径 \"" + std::string(path) + "\"：" + std::string(why)};
}

}  // namespace

PathRules NativePathRules() {
#ifdef _WIN32
  return PathRules::kWindows;
#else
  return PathRules::kPosix;
#endif
}

std::expected<std::filesystem::path, Error> ResolveStaticPath(const std::filesystem::path& root,
                                                              std::string_view decoded_relative,
                                                              PathRules rules) {
  if (decoded_relative.find('\0') != std::string_view::npos) {
    return std::unexpected(Refused("", "含有 NUL 字节"));
  }
  const std::vector<std::string_view> segments = PathSegments(decoded_relative);
  for (const auto segment : segments) {
    if (segment == "..") return std::unexpected(Refused(decoded_relative, "含有上级目录段“..”"));
    if (rules == PathRules::kWindows) {
      if (const auto fault = WindowsFault(segment)) return std::unexpected(Refused(decoded_relative, *fault));
    }
  }
  if (segments.empty()) return std::unexpected(Refused(decoded_relative, "没有指向任何文件"));

  std::filesystem::path resolved = root;
  for (const auto segment : segments) {
    auto name = sys::PathFromUtf8(segment);
    if (!name) return std::unexpected(Refused(decoded_relative, "不是有效的 UTF-8"));
    resolved /= *name;
  }
  // A last lexical check, so that no rule above missing a case can carry the result out of root.
  const auto relative = resolved.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
    return std::unexpected(Refused(decoded_relative, "超出了静态文件夹"));
  }
  return resolved;
}

}  // namespace brindle::platform::web
