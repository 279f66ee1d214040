#include "common/lib/tool/util.h"

#include <filesystem>

#include "platform/sys/executable.h"
#include "platform/sys/file.h"
#include "platform/sys/md5.h"
#include "platform/sys/path.h"

namespace brindle::tool {
namespace fs = std::filesystem;
using platform::sys::PathFromUtf8;
using platform::sys::Utf8FromPath;

std::string DirectoryWithSeparator(std::string_view path, char separator) {
  const auto last = path.rfind(separator);
  return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last + 1));
}

std::string GetRootPath() {
  // The executable does not move while it runs, so R is worked out once.
  static const std::string root =
      DirectoryWithSeparator(platform::sys::ExecutablePath(), static_cast<char>(fs::path::preferred_separator));
  return root;
}

std::string JoinPath(std::string_view base, std::string_view relative) {
  const auto base_path = PathFromUtf8(base);
  const auto relative_path = PathFromUtf8(relative);
  // Text that names no file is passed on as it is; the file routines refuse it with an error.
  if (!base_path || !relative_path) return std::string(base) + std::string(relative);
  fs::path joined = (*base_path / *relative_path).lexically_normal();
  return Utf8FromPath(joined.make_preferred());
}

std::expected<void, Error> CheckDir(const std::string& path) {
  const auto native = PathFromUtf8(path);
  if (!native) return std::unexpected(Error{"mkdir " + native.error().message});
  std::error_code error;
  const fs::file_status status = fs::status(*native, error);
  if (status.type() == fs::file_type::not_found || (fs::exists(status) && !fs::is_directory(status))) {
    std::error_code create_error;
    fs::create_directories(*native, create_error);
    if (!create_error && !fs::is_directory(*native, create_error)) {
      create_error = std::make_error_code(std::errc::not_a_directory);
    }
    if (create_error) return std::unexpected(platform::SystemError(create_error, "mkdir " + path));
    return {};
  }
  if (error) return std::unexpected(platform::SystemError(error, "stat " + path));
  return {};
}

std::expected<bool, Error> FileExists(const std::string& path) {
  const auto native = PathFromUtf8(path);
  if (!native) return std::unexpected(Error{"stat " + native.error().message});
  std::error_code error;
  const fs::file_status status = fs::status(*native, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return std::unexpected(platform::SystemError(error, "stat " + path));
  return true;
}

std::expected<std::string, Error> GetFileContents(const std::string& path) {
  return platform::sys::ReadFile(path);
}

std::expected<void, Error> PutFileContents(const std::string& path, std::string_view text) {
  return platform::sys::WriteFileAtomically(path, text);
}

std::expected<std::string, Error> SignUrlMd5(std::string_view secret, const std::map<std::string, std::string>& params) {
  std::string text;
  for (const auto& [name, value] : params) {
    if (!text.empty()) text += '&';
    text += name;
    text += '=';
    text += value;
  }
  text += secret;
  return platform::sys::Md5Hex(text);
}

std::string GetLogPath() {
  std::string path = JoinPath(GetRootPath(), "runtime/logs");
  // A folder that cannot be made shows when the log file is opened there, which reports it.
  (void)CheckDir(path);
  return path;
}

std::string GetLogFileName() { return JoinPath(GetLogPath(), "system.log"); }

}  // namespace brindle::tool
