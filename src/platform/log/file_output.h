#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "platform/error.h"
#include "platform/log/clock.h"
#include "platform/log/log_file.h"
#include "platform/log/log_folder.h"
#include "platform/log/log_name.h"
#include "platform/log/retention.h"

namespace brindle::platform::log {

// When the live file is rotated before the next line is written.
struct FileLimits {
  std::uint64_t max_lines = 10'000'000;
  std::uint64_t max_bytes = 268'435'456;
};

// Checks a log path: no quote or control characters, and a directory that exists or may be
// created (see LogFolder). Returns the path to open.
std::expected<std::filesystem::path, platform::Error> PrepareLogPath(std::string_view utf8_path,
                                                                     LogFolder folder = LogFolder::kConfigured);

// The first local midnight after `now`.
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now);

// One log file: appends lines, rotates it by size, line count and day (also at every local
// midnight through a timer thread), and removes expired rotated files after each rotation.
// Problems are reported on stderr; writing never fails towards the caller.
class FileOutput {
 public:
  static std::expected<std::unique_ptr<FileOutput>, platform::Error> Open(
      std::string_view utf8_path, std::int64_t retain_days, Clock& clock, FileLimits limits = {},
      LogFolder folder = LogFolder::kConfigured);
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  ~FileOutput();  // stops the midnight timer and waits for a clean-up under way

  // Writes one formatted line stamped `when`, rotating first when a limit or the day is reached.
  void Write(std::chrono::system_clock::time_point when, std::string_view line) noexcept;

  // Returns once the clean-ups started by earlier rotations have finished.
  void WaitForCleanup();

  const std::filesystem::path& Path() const { return path_; }

 private:
  FileOutput(std::string utf8_path, std::filesystem::path path, std::int64_t retain_days, Clock& clock,
             FileLimits limits, LogFolder folder);

  // Opens the live file; gives the number of bytes after its last LF.
  std::expected<std::uint64_t, platform::Error> OpenLive(std::chrono::system_clock::time_point now);
  // Cuts off the `unfinished` bytes of a line that a killed run left at the end of the live file.
  void DropUnfinishedLine(std::uint64_t unfinished);
  bool NeedsRotation(std::chrono::system_clock::time_point when) const;
  void Rotate();
  void RotateIfNewDay() noexcept;
  void RunMidnightTimer(std::stop_token stop) noexcept;
  // False once stopped (or when the clock cannot wait at all).
  bool WaitForNextMidnight(std::stop_token stop) noexcept;

  Clock& clock_;
  const std::string utf8_path_;  // as configured, for the rule on making its directory
  const LogFolder folder_;
  const std::filesystem::path path_;
  const std::filesystem::path directory_;
  const LogName name_;
  const std::int64_t retain_days_;
  const FileLimits limits_;

  // Writing and rotation exclude each other.
  std::mutex mutex_;
  LogFile file_;
  std::uint64_t bytes_ = 0;
  std::uint64_t lines_ = 0;
  int open_day_ = 0;  // day of the month when the live file was opened
  std::chrono::system_clock::time_point opened_at_;
  // Day of the month on which a rotation failed; no retry until the day changes, so that a
  // blocked rotation does not repeat (and report) before every line.
  std::optional<int> rotation_failed_on_;

  RetentionWorker retention_;
  std::jthread midnight_timer_;
};

}  // namespace brindle::platform::log
