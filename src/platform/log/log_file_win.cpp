#include <windows.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/log/log_file.h"
#include "platform/sys/files/path.h"

namespace brindle::platform::log {
namespace {

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::error_code LastError() {
  return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
}

// `action` is the verb: "打开", "读取".
platform::Error FileError(std::string_view action, const std::filesystem::path& path) {
  const std::error_code code = LastError();  // before anything else can change it
  return platform::Error{fmt::format("无法{} {}：{}", action, sys::Utf8FromPath(path), platform::ErrorCodeText(code))};
}

}  // namespace

std::expected<LogFile, platform::Error> LogFile::OpenForAppend(const std::filesystem::path& path) {
  // Sharing read, write and delete lets operators read and move the live file while it is open.
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(FileError("打开", path));
  return LogFile(reinterpret_cast<std::intptr_t>(handle));
}

bool LogFile::Unlinked() const {
  FILE_STANDARD_INFO info{};
  return IsOpen() && ::GetFileInformationByHandleEx(Native(handle_), FileStandardInfo, &info, sizeof(info)) &&
         (info.DeletePending || info.NumberOfLinks == 0);
}

std::expected<void, platform::Error> LogFile::Write(std::string_view bytes) {
  if (!IsOpen()) return std::unexpected(platform::Error{"文件没有打开"});
  std::uint64_t done = 0;
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    const BOOL ok = ::WriteFile(Native(handle_), bytes.data(), chunk, &written, nullptr);
    done += written;
    if (!ok) {
      const std::error_code code = LastError();
      if (done > 0) static_cast<void>(TakeBack(done));
      return std::unexpected(platform::Error{platform::ErrorCodeText(code)});
    }
    bytes.remove_prefix(written);
  }
  return {};
}

std::expected<void, platform::Error> LogFile::TakeBack(std::uint64_t bytes) {
  if (!IsOpen()) return std::unexpected(platform::Error{"文件没有打开"});
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(Native(handle_), &size)) return std::unexpected(platform::Error{platform::ErrorCodeText(LastError())});
  if (static_cast<std::uint64_t>(size.QuadPart) < bytes)
    return std::unexpected(platform::Error{"文件比要截去的部分还短"});
  // The append-only handle may not change the file's length; a second handle to the same file
  // (wherever it has been moved) gets the write access that truncating needs.
  const HANDLE writer = ::ReOpenFile(Native(handle_), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (writer == INVALID_HANDLE_VALUE) return std::unexpected(platform::Error{platform::ErrorCodeText(LastError())});
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size.QuadPart - static_cast<LONGLONG>(bytes);
  const BOOL cut = ::SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof(end));
  const std::error_code code = LastError();
  ::CloseHandle(writer);
  if (!cut) return std::unexpected(platform::Error{platform::ErrorCodeText(code)});
  return {};
}

void LogFile::Close() noexcept {
  if (IsOpen()) ::CloseHandle(Native(std::exchange(handle_, kClosed)));
}

std::expected<FileContent, platform::Error> MeasureFile(const std::filesystem::path& path) {
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(FileError("读取", path));
  FileContent content;
  std::array<char, 64 * 1024> chunk;
  while (true) {
    DWORD got = 0;
    if (!::ReadFile(handle, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
      const platform::Error error = FileError("读取", path);
      ::CloseHandle(handle);
      return std::unexpected(error);
    }
    if (got == 0) break;
    CountChunk(content, std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  ::CloseHandle(handle);
  return content;
}

}  // namespace brindle::platform::log
