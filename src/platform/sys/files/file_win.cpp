#include "platform/sys/files/file.h"

#include <windows.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cstdint>

#include "platform/sys/errors/windows_error.h"
#include "platform/sys/files/temporary_file.h"
#include "platform/sys/process/process.h"
#include "platform/text/utf8.h"

namespace brindle::platform::sys {
namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  bool Close() {
    const bool closed = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return closed;
  }

 private:
  HANDLE handle_;
};

std::wstring TemporaryPathFor(const std::wstring& path) {
  static std::atomic<unsigned> counter{0};
  const auto separator = path.find_last_of(L"\\/");
  const std::wstring dir = separator == std::wstring::npos ? L"" : path.substr(0, separator + 1);
  const std::wstring name = separator == std::wstring::npos ? path : path.substr(separator + 1);
  return dir + WideFromUtf8(TemporaryFileName(Utf8FromWide(name), CurrentProcessId(), counter.fetch_add(1)));
}

// Text that is not UTF-8 names no file here; converting it anyway would open a look-alike.
// `action` is the verb: "打开".
std::expected<std::wstring, Error> WidePath(std::string_view action, const std::string& path) {
  if (!text::IsValidUtf8(path)) {
    return std::unexpected(Error{fmt::format("无法{} {}：路径不是有效的 UTF-8 文本", action, text::RepairUtf8(path))});
  }
  return WideFromUtf8(path);
}

// Moves `from` over `to`. Windows refuses to replace a file while any handle has it open, and
// readers hold the token for a moment at a time (the status page reads it for every answer), so
// a refused replace is tried again for up to a quarter of a second before it fails.
bool ReplaceWith(const std::wstring& from, const std::wstring& to, DWORD& error) {
  constexpr ULONGLONG kPatienceMs = 250;
  const ULONGLONG started = GetTickCount64();
  for (;;) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    error = GetLastError();
    const bool held_open = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
    if (!held_open || GetTickCount64() - started >= kPatienceMs) return false;
    Sleep(1);
  }
}

}  // namespace

std::expected<std::string, Error> ReadFile(const std::string& path) {
  const auto wide = WidePath("打开", path);
  if (!wide) return std::unexpected(wide.error());
  Handle file(CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(WindowsError(GetLastError(), "无法打开 " + path));
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &count, nullptr)) {
      return std::unexpected(WindowsError(GetLastError(), "无法读取 " + path));
    }
    if (count == 0) return content;
    content.append(buffer, count);
  }
}

std::expected<FileTail, Error> ReadFileTail(const std::string& path, std::size_t max_bytes) {
  const auto wide = WidePath("打开", path);
  if (!wide) return std::unexpected(wide.error());
  Handle file(CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return std::unexpected(WindowsError(GetLastError(), "无法打开 " + path));
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return std::unexpected(WindowsError(GetLastError(), "无法读取 " + path));
  const auto length = static_cast<std::uint64_t>(size.QuadPart);
  const bool whole = length <= max_bytes;
  const std::uint64_t wanted = whole ? length : std::uint64_t{max_bytes} + 1;
  LARGE_INTEGER offset{};
  offset.QuadPart = static_cast<LONGLONG>(length - wanted);
  if (!SetFilePointerEx(file.get(), offset, nullptr, FILE_BEGIN)) {
    return std::unexpected(WindowsError(GetLastError(), "无法读取 " + path));
  }
  std::string window(static_cast<std::size_t>(wanted), '\0');
  std::size_t done = 0;
  while (done < window.size()) {
    DWORD count = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(window.size() - done, 1u << 30));
    if (!::ReadFile(file.get(), window.data() + done, chunk, &count, nullptr)) {
      return std::unexpected(WindowsError(GetLastError(), "无法读取 " + path));
    }
    if (count == 0) break;  // the file shrank since its size was taken: what was read is all there is
    done += count;
  }
  window.resize(done);
  return WholeLinesOf(std::move(window), whole);
}

std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view text,
                                               std::optional<unsigned> /*exact_mode*/) {
  const auto wide = WidePath("打开", path);
  if (!wide) return std::unexpected(wide.error());
  const std::wstring& target = *wide;
  const DWORD attributes = GetFileAttributesW(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::unexpected(WindowsError(ERROR_ACCESS_DENIED, "无法打开 " + path));
  }

  std::wstring temporary;
  HANDLE raw = INVALID_HANDLE_VALUE;
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = TemporaryPathFor(target);
    raw = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
      error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (raw == INVALID_HANDLE_VALUE) return std::unexpected(WindowsError(error, "无法打开 " + path));
  Handle file(raw);

  error = ERROR_SUCCESS;
  while (!text.empty() && error == ERROR_SUCCESS) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size(), 1u << 30));
    if (!WriteFile(file.get(), text.data(), chunk, &written, nullptr)) {
      error = GetLastError();
    } else {
      text.remove_prefix(written);
    }
  }
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file.get())) error = GetLastError();
  if (!file.Close() && error == ERROR_SUCCESS) error = GetLastError();
  if (error != ERROR_SUCCESS) {
    DeleteFileW(temporary.c_str());
    return std::unexpected(WindowsError(error, "无法写入 " + path));
  }
  if (!ReplaceWith(temporary, target, error)) {
    DeleteFileW(temporary.c_str());
    return std::unexpected(WindowsError(error, "无法打开 " + path));
  }
  return {};
}

}  // namespace brindle::platform::sys
