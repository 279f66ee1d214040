#include "agent/runtime_dir.h"

#include <fmt/format.h>

#include <filesystem>

#include "platform/sys/files/path.h"
#include "platform/sys/process/process.h"

namespace brindle::agent {
namespace fs = std::filesystem;
using platform::Error;
using platform::sys::PathFromUtf8;
using platform::sys::Utf8FromPath;

std::string DirectoryWithSeparator(std::string_view path, char separator) {
  const auto last = path.rfind(separator);
  return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last + 1));
}

std::string RootPath() {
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

namespace {

Error StatusError(const std::string& path, const std::error_code& error) {
  return Error{fmt::format("无法查看 {} 的文件信息：{}", path, platform::ErrorCodeText(error))};
}

// Makes the folder and its missing parents, each with kRuntimeFolderMode whatever the umask.
void CreateFolders(const fs::path& folder, std::error_code& error) {
  const fs::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !fs::exists(parent, error)) {
    CreateFolders(parent, error);
    if (error) return;
  }
  if (!fs::create_directory(folder, error) || error) return;
  fs::permissions(folder, static_cast<fs::perms>(kRuntimeFolderMode), fs::perm_options::replace, error);
}

}  // namespace

std::expected<void, Error> CheckDir(const std::string& path) {
  const auto native = PathFromUtf8(path);
  if (!native) return std::unexpected(Error{"无法创建文件夹：" + native.error().message});
  std::error_code error;
  const fs::file_status status = fs::status(*native, error);
  if (status.type() == fs::file_type::not_found || (fs::exists(status) && !fs::is_directory(status))) {
    std::error_code create_error;
    CreateFolders(*native, create_error);
    if (!create_error && !fs::is_directory(*native, create_error)) {
      create_error = std::make_error_code(std::errc::not_a_directory);
    }
    if (create_error)
      return std::unexpected(Error{fmt::format("无法创建文件夹 {}：{}", path, platform::ErrorCodeText(create_error))});
    return {};
  }
  if (error) return std::unexpected(StatusError(path, error));
  return {};
}

std::expected<bool, Error> FileExists(const std::string& path) {
  const auto native = PathFromUtf8(path);
  if (!native) return std::unexpected(Error{"无法查看文件信息：" + native.error().message});
  std::error_code error;
  const fs::file_status status = fs::status(*native, error);
  if (status.type() == fs::file_type::not_found) return false;
  if (error) return std::unexpected(StatusError(path, error));
  return true;
}

std::string LogFileName() {
  // The folder that cannot be made shows when the log opens the file there, which reports it.
  (void)CheckDir(JoinPath(RootPath(), kLogFolder));
  return JoinPath(RootPath(), kLogFile);
}

}  // namespace brindle::agent
