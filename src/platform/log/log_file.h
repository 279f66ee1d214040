#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace brindle::platform::log {

// An operating-system file opened for appending, written without user-space buffering so that a
// written line is in the file at once.
class LogFile {
 public:
  LogFile() = default;
  LogFile(LogFile&& other) noexcept : handle_(std::exchange(other.handle_, kClosed)) {}
  LogFile& operator=(LogFile&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kClosed);
    }
    return *this;
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { Close(); }

  // Opens for appending, creating the file when missing (mode 0660 on POSIX, whatever the
  // umask; an existing file keeps its mode).
  static std::expected<LogFile, platform::Error> OpenForAppend(const std::filesystem::path& path);

  bool IsOpen() const { return handle_ != kClosed; }
  // Whether the open file has lost its name (deleted, or its folder removed) since it was opened.
  bool Unlinked() const;
  // Writes all the bytes or none of them: a part written before a failure is taken back.
  std::expected<void, platform::Error> Write(std::string_view bytes);
  // Cuts the last `bytes` bytes off the file, so that half a line left by a failed write (a full
  // disk) does not run into the next line written once there is room.
  std::expected<void, platform::Error> TakeBack(std::uint64_t bytes);
  void Close() noexcept;

 private:
  static constexpr std::intptr_t kClosed = -1;
  explicit LogFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = kClosed;  // a file descriptor or a HANDLE; -1 is invalid for both
};

struct FileContent {
  std::uint64_t bytes = 0;
  std::uint64_t lines = 0;  // LF bytes
  std::uint64_t unfinished = 0;  // bytes after the last LF
};

// Adds one chunk of a file, read in order, to what is known of it.
void CountChunk(FileContent& content, std::string_view chunk);

// Size, LF count and unfinished last line of an existing file, read in 64 KiB chunks.
std::expected<FileContent, platform::Error> MeasureFile(const std::filesystem::path& path);

}  // namespace brindle::platform::log
