#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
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
#include "platform/log/file_limits.h"
#include "platform/log/log_file.h"
#include "platform/log/log_folder.h"
#include "platform/log/log_name.h"
#include "platform/log/retention.h"

namespace brindle::platform::log {

// Checks a log path: no quote or control characters, and a directory that exists or may be
// created (see LogFolder). Returns the path to open.
std::expected<std::filesystem::path, platform::Error> PrepareLogPath(std::string_view utf8_path,
                                                                     LogFolder folder = LogFolder::kConfigured);

// The first local midnight after `now`.
std::chrono::system_clock::time_point NextLocalMidnight(std::chrono::system_clock::time_point now);

// One log file: appends lines, rotates it by size, line count and day (also at every local
// midnight through a timer thread), and removes expired rotated files after each rotation.
// Problems are reported on stderr; writing never fails towards the caller.
//
// A rotated file takes the first free number after the day's highest taken one (so the first
// free counting from 001 unless files of the day were deleted): its number follows the order of
// rotation, which tells apart files whose modification times are equal within the file system's
// tick, when the oldest are to go first.
//
// Its files (the live file and the logger's rotated files beside it) hold at most C =
// limits.max_total_bytes together, give or take the last line written; disk space goes before
// history:
// - The live file rotates at L = LiveFileMaxBytes(limits) = min(max_bytes, C / 4) bytes (at
//   least 1): 256 MiB for the default C of 1024 MiB.
// - Each rotation's clean-up, in the background, deletes the oldest rotated files (by last
//   modification, then by name), whatever their age, until the rest hold at most C - L bytes.
// - A line is written only while the rotated files' bound (RetentionWorker::KeptBytesBound) plus
//   the live file stay below C. Otherwise the writer first waits for the clean-up under way. If
//   that is not enough (the live file grew past L because it could not be rotated, or the
//   clean-up could not delete), it retries a failed rotation once, taking the name of the day's
//   oldest rotated file when all 999 are taken; then it has the oldest rotated files deleted
//   until the live file has room for L more bytes. Where no room can be made (the live file alone
//   holds C, or the files cannot be deleted), lines are dropped until the next day, which stderr
//   is told once.
// Files found at start-up count from the first rotation's clean-up on (nothing is deleted
// before), and files added by others from the next clean-up on.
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
  // What a rotation does when all 999 names of the day are taken: fail, or delete the day's
  // oldest rotated file and take its name.
  enum class TakenNames { kFail, kReuseOldest };
  void Rotate(TakenNames taken = TakenNames::kFail);
  std::optional<std::filesystem::path> FreeRotatedName(const std::tm& date, TakenNames taken);
  // Whether the files are below the size cap, so that the next line may be written.
  bool HasRoom();
  // Waits for the clean-up, retries a failed rotation and deletes rotated files, as far as needed;
  // false when the line is to be dropped.
  bool MakeRoom();
  RetentionJob CleanUpJob(std::chrono::system_clock::time_point now, std::uint64_t max_kept_bytes) const;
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
  const std::uint64_t live_max_bytes_;

  // Writing and rotation exclude each other.
  std::mutex mutex_;
  LogFile file_;
  std::uint64_t bytes_ = 0;
  std::uint64_t lines_ = 0;
  int open_day_ = 0;  // day of the month when the live file was opened
  std::chrono::system_clock::time_point opened_at_;
  // Day of the month on which a rotation failed; no retry until the day changes (or the size cap
  // needs one), so that a blocked rotation does not repeat (and report) before every line.
  std::optional<int> rotation_failed_on_;
  // Day of the month on which no room could be made for more lines; they are dropped until the
  // day changes.
  std::optional<int> no_room_on_;

  RetentionWorker retention_;
  std::jthread midnight_timer_;
};

}  // namespace brindle::platform::log
