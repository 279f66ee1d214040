#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "platform/log/log_file.h"
#include "platform/sys/files/path.h"

namespace brindle::platform::log {
namespace {

// `action` is the verb: "打开", "读取".
platform::Error ErrnoError(int code, std::string_view action, const std::filesystem::path& path) {
  return platform::Error{fmt::format("无法{} {}：{}", action, sys::Utf8FromPath(path),
                                     platform::ErrorCodeText(std::error_code(code, std::generic_category())))};
}

}  // namespace

std::expected<LogFile, platform::Error> LogFile::OpenForAppend(const std::filesystem::path& path) {
  constexpr mode_t kLiveMode = 0660;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC;
  // Made here, the file gets its bits whatever the umask; an existing file keeps the bits it has.
  // O_EXCL tells the two apart without a window in which another process could make the file.
  const int created = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, kLiveMode);
  if (created >= 0) {
    // The file is usable with the umask's bits too, so a failure here costs no log line.
    static_cast<void>(::fchmod(created, kLiveMode));
    return LogFile(created);
  }
  if (errno != EEXIST) return std::unexpected(ErrnoError(errno, "打开", path));
  int fd = ::open(path.c_str(), kFlags);
  // Gone again in between, or a link to a file not yet there: opened as before, umask and all.
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), kFlags | O_CREAT, kLiveMode);
  if (fd < 0) return std::unexpected(ErrnoError(errno, "打开", path));
  return LogFile(fd);
}

bool LogFile::Unlinked() const {
  struct stat status {};
  return IsOpen() && ::fstat(static_cast<int>(handle_), &status) == 0 && status.st_nlink == 0;
}

std::expected<void, platform::Error> LogFile::Write(std::string_view bytes) {
  if (!IsOpen()) return std::unexpected(platform::Error{"文件没有打开"});
  const int fd = static_cast<int>(handle_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      if (done > 0) static_cast<void>(TakeBack(done));
      return std::unexpected(platform::Error{std::error_code(code, std::generic_category()).message()});
    }
    done += static_cast<std::size_t>(written);
  }
  return {};
}

std::expected<void, platform::Error> LogFile::TakeBack(std::uint64_t bytes) {
  if (!IsOpen()) return std::unexpected(platform::Error{"文件没有打开"});
  const int fd = static_cast<int>(handle_);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || static_cast<std::uint64_t>(end) < bytes || ::ftruncate(fd, end - static_cast<off_t>(bytes)) != 0) {
    return std::unexpected(platform::Error{std::error_code(errno, std::generic_category()).message()});
  }
  return {};
}

void LogFile::Close() noexcept {
  if (IsOpen()) ::close(static_cast<int>(std::exchange(handle_, kClosed)));
}

std::expected<FileContent, platform::Error> MeasureFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError(errno, "读取", path));
  FileContent content;
  std::array<char, 64 * 1024> chunk;
  while (true) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      ::close(fd);
      return std::unexpected(ErrnoError(code, "读取", path));
    }
    if (got == 0) break;
    CountChunk(content, std::string_view(chunk.data(), static_cast<std::size_t>(got)));
  }
  ::close(fd);
  return content;
}

}  // namespace brindle::platform::log
