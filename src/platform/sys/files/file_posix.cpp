#include "platform/sys/files/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/sys/files/temporary_file.h"
#include "platform/sys/process/process.h"

namespace brindle::platform::sys {
namespace {

// `operation` is the verb: "打开", "读取", "写入".
Error ErrnoError(std::string_view operation, const std::string& path, int error_number) {
  return Error{fmt::format("无法{} {}：{}", operation, path,
                           ErrorCodeText(std::error_code(error_number, std::generic_category())))};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the error that close may carry (a late write failure on some systems).
  int Close() {
    const int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

std::string TemporaryPathFor(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return dir + TemporaryFileName(name, CurrentProcessId(), counter.fetch_add(1));
}

// Makes the rename itself durable; a failure here loses nothing that was not already at risk.
void SyncDirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  FileDescriptor directory(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) fsync(directory.get());
}

}  // namespace

std::expected<std::string, Error> ReadFile(const std::string& path) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(ErrnoError("打开", path, errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t count = read(file.get(), buffer, sizeof buffer);
    if (count == 0) return content;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("读取", path, errno));
    }
    content.append(buffer, static_cast<size_t>(count));
  }
}

std::expected<FileTail, Error> ReadFileTail(const std::string& path, std::size_t max_bytes) {
  FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(ErrnoError("打开", path, errno));
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return std::unexpected(ErrnoError("读取", path, errno));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const bool whole = size <= max_bytes;
  const std::uint64_t wanted = whole ? size : std::uint64_t{max_bytes} + 1;
  off_t offset = static_cast<off_t>(size - wanted);
  std::string window(static_cast<std::size_t>(wanted), '\0');
  std::size_t done = 0;
  while (done < window.size()) {
    const ssize_t count = pread(file.get(), window.data() + done, window.size() - done, offset);
    if (count == 0) break;  // the file shrank since fstat: what was read is all there is
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("读取", path, errno));
    }
    done += static_cast<std::size_t>(count);
    offset += count;
  }
  window.resize(done);
  return WholeLinesOf(std::move(window), whole);
}

std::expected<void, Error> WriteFileAtomically(const std::string& path, std::string_view text,
                                               std::optional<unsigned> exact_mode) {
  struct stat target {};
  const bool target_exists = stat(path.c_str(), &target) == 0;
  if (target_exists && S_ISDIR(target.st_mode)) return std::unexpected(ErrnoError("打开", path, EISDIR));

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = TemporaryPathFor(path);
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0777);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(ErrnoError("打开", path, errno));
  FileDescriptor file(fd);

  int error_number = 0;
  if (exact_mode) {
    if (fchmod(fd, static_cast<mode_t>(*exact_mode)) != 0) error_number = errno;
  } else if (target_exists && fchmod(fd, target.st_mode & 07777) != 0) {
    error_number = errno;
  }
  if (error_number == 0 && !WriteAll(fd, text)) error_number = errno;
  if (error_number == 0 && fsync(fd) != 0) error_number = errno;
  if (file.Close() != 0 && error_number == 0) error_number = errno;
  if (error_number == 0 && rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return std::unexpected(ErrnoError("打开", path, errno));
  }
  if (error_number != 0) {
    unlink(temporary.c_str());
    return std::unexpected(ErrnoError("写入", path, error_number));
  }
  SyncDirectoryOf(path);
  return {};
}

}  // namespace brindle::platform::sys
