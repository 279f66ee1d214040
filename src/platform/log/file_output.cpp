#include "platform/log/file_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/log/report.h"
#include "platform/sys/files/path.h"
#include "platform/sys/time/local_time.h"
#include "platform/text/hex.h"

namespace brindle::platform::log {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

constexpr int kMaxRotatedNumber = 999;

bool IsForbidden(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return c == '"' || byte < 0x20 || byte == 0x7F;
}

// The path as it can be shown in one line of text: control characters as \xNN.
std::string Printable(std::string_view text) {
  std::string shown;
  for (const char c : text) {
    if (IsForbidden(c) && c != '"') {
      shown += "\\x";
      text::AppendHexByte(shown, c, text::HexCase::kUpper);
    } else {
      shown += c;
    }
  }
  return shown;
}

int DayOfMonth(TimePoint when) { return sys::LocalTime(when).tm_mday; }

}  // namespace

std::expected<fs::path, platform::Error> PrepareLogPath(std::string_view utf8_path, LogFolder folder) {
  if (utf8_path.empty()) return std::unexpected(platform::Error{"日志文件路径为空"});
  if (std::ranges::any_of(utf8_path, IsForbidden)) {
    return std::unexpected(
        platform::Error{fmt::format("日志文件路径 {} 含有双引号或控制字符，不写日志文件", Printable(utf8_path))});
  }
  auto converted = sys::PathFromUtf8(utf8_path);
  if (!converted) return std::unexpected(platform::Error{"日志文件路径无法使用：" + converted.error().message});
  fs::path path = std::move(*converted);
  const fs::path directory = path.parent_path();
  if (directory.empty()) return path;
  std::error_code error;
  if (fs::is_directory(directory, error)) return path;
  // Only a plainly written "/" path gets its directory created; a "\" path names a directory
  // that must already exist.
  if (folder == LogFolder::kConfigured && utf8_path.find('\\') != std::string_view::npos) {
    return std::unexpected(platform::Error{
        fmt::format("日志文件夹 {} 不存在，不写日志文件：请先建立这个文件夹", sys::Utf8FromPath(directory))});
  }
  fs::create_directories(directory, error);
  if (error) {
    return std::unexpected(platform::Error{
        fmt::format("无法创建日志文件夹 {}：{}", sys::Utf8FromPath(directory), platform::ErrorCodeText(error))});
  }
  return path;
}

TimePoint NextLocalMidnight(TimePoint now) {
  std::tm local = sys::LocalTime(now);
  local.tm_mday += 1;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  const TimePoint midnight = sys::FromLocalTime(local);
  // A broken time zone conversion must not turn the timer into a busy loop.
  return midnight > now ? midnight : now + std::chrono::hours(1);
}

std::expected<std::unique_ptr<FileOutput>, platform::Error> FileOutput::Open(
    std::string_view utf8_path, std::int64_t retain_days, Clock& clock, FileLimits limits, LogFolder folder) {
  auto path = PrepareLogPath(utf8_path, folder);
  if (!path) return std::unexpected(path.error());
  std::unique_ptr<FileOutput> output(
      new FileOutput(std::string(utf8_path), std::move(*path), retain_days, clock, limits, folder));
  const auto unfinished = output->OpenLive(clock.Now());
  if (!unfinished) return std::unexpected(unfinished.error());
  output->DropUnfinishedLine(*unfinished);
  try {
    output->midnight_timer_ =
        std::jthread([raw = output.get()](std::stop_token stop) { raw->RunMidnightTimer(stop); });
  } catch (const std::system_error& error) {
    return std::unexpected(
        platform::Error{fmt::format("无法启动日志的午夜轮转计时：{}", platform::ErrorCodeText(error.code()))});
  }
  return output;
}

FileOutput::FileOutput(std::string utf8_path, fs::path path, std::int64_t retain_days, Clock& clock, FileLimits limits,
                       LogFolder folder)
    : clock_(clock),
      utf8_path_(std::move(utf8_path)),
      folder_(folder),
      path_(std::move(path)),
      directory_(path_.has_parent_path() ? path_.parent_path() : fs::path(".")),
      name_(SplitLogName(sys::Utf8FromPath(path_.filename()))),
      retain_days_(retain_days),
      limits_(limits),
      live_max_bytes_(LiveFileMaxBytes(limits)) {}

FileOutput::~FileOutput() {
  if (midnight_timer_.joinable()) {
    midnight_timer_.request_stop();
    midnight_timer_.join();
  }
}

void FileOutput::Write(TimePoint when, std::string_view line) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (NeedsRotation(when)) Rotate();
    // Lines written to a file deleted under the agent (its folder removed, say) would vanish.
    if (file_.Unlinked()) file_.Close();
    if (!file_.IsOpen()) {
      if (auto opened = OpenLive(clock_.Now()); !opened) {
        ReportProblem(opened.error().message);
        return;
      }
    }
    if (!HasRoom() && !MakeRoom()) return;
    if (auto written = file_.Write(line); !written) {
      ReportProblem(fmt::format("无法写入 {}：{}", sys::Utf8FromPath(path_), written.error().message));
      return;
    }
    bytes_ += line.size();
    lines_ += static_cast<std::uint64_t>(std::ranges::count(line, '\n'));
  } catch (...) {
    ReportCurrentFault("无法写入 {}", utf8_path_);
  }
}

void FileOutput::WaitForCleanup() { retention_.WaitIdle(); }

std::expected<std::uint64_t, platform::Error> FileOutput::OpenLive(TimePoint now) {
  // The directory may have gone since the start; it is made again by the same rule.
  if (auto prepared = PrepareLogPath(utf8_path_, folder_); !prepared) return std::unexpected(prepared.error());
  auto file = LogFile::OpenForAppend(path_);
  if (!file) return std::unexpected(file.error());
  file_ = std::move(*file);
  const auto content = MeasureFile(path_);
  if (!content) ReportProblem(content.error().message);
  bytes_ = content ? content->bytes : 0;
  lines_ = content ? content->lines : 0;
  open_day_ = DayOfMonth(now);
  opened_at_ = now;
  return content ? content->unfinished : 0;
}

void FileOutput::DropUnfinishedLine(std::uint64_t unfinished) {
  // Every line is written with one write, and only a kill (or a power loss) can end one early: the
  // next line must not run into its start.
  if (unfinished == 0) return;
  if (auto cut = file_.TakeBack(unfinished); !cut) {
    ReportProblem(fmt::format("无法截去 {} 末尾不完整的一行：{}", sys::Utf8FromPath(path_), cut.error().message));
    return;
  }
  bytes_ -= unfinished;
}

bool FileOutput::NeedsRotation(TimePoint when) const {
  const int day = DayOfMonth(when);
  if (rotation_failed_on_ == day) return false;
  if (lines_ >= limits_.max_lines || bytes_ >= live_max_bytes_) return true;
  // A line stamped before the live file was opened (queued across midnight) belongs to the day
  // that has just been rotated away; it must not rotate once more.
  return day != open_day_ && when >= opened_at_;
}

void FileOutput::Rotate(TakenNames taken) {
  const TimePoint now = clock_.Now();
  const std::tm date = sys::LocalTime(now);
  const std::optional<fs::path> target = FreeRotatedName(date, taken);
  if (!target) {
    rotation_failed_on_ = date.tm_mday;
    ReportProblem(fmt::format("无法轮转 {}：当天的 {} 个文件名都已占用，日志继续写入这个文件", sys::Utf8FromPath(path_),
                              kMaxRotatedNumber));
    return;
  }
  file_.Close();
  std::error_code error;
  fs::rename(path_, *target, error);
  if (error) {
    rotation_failed_on_ = date.tm_mday;
    ReportProblem(fmt::format("无法把 {} 改名为 {}，日志继续写入这个文件：{}", sys::Utf8FromPath(path_),
                              sys::Utf8FromPath(*target), platform::ErrorCodeText(error)));
    if (auto reopened = OpenLive(now); !reopened) ReportProblem(reopened.error().message);
    return;
  }
  // Rotated files are made read-only (on Windows this sets the read-only attribute).
  fs::permissions(*target, fs::perms::owner_read | fs::perms::group_read, error);
  if (error) {
    ReportProblem(fmt::format("无法把 {} 设为只读：{}", sys::Utf8FromPath(*target), platform::ErrorCodeText(error)));
  }
  rotation_failed_on_.reset();
  const std::uint64_t rotated_bytes = bytes_;
  // Reset first, so that a failed open is retried by the next write instead of rotating again.
  bytes_ = 0;
  lines_ = 0;
  open_day_ = date.tm_mday;
  opened_at_ = now;
  if (auto opened = OpenLive(now); !opened) ReportProblem(opened.error().message);
  retention_.Request(CleanUpJob(now, RotatedFilesMaxBytes(limits_)), rotated_bytes);
}

std::optional<fs::path> FileOutput::FreeRotatedName(const std::tm& date, TakenNames taken) {
  std::vector<fs::path> names;
  std::vector<bool> free;
  for (int number = 1; number <= kMaxRotatedNumber; ++number) {
    // The name comes from a path that converted once, so it converts again.
    auto name = sys::PathFromUtf8(RotatedFileName(name_, date, number));
    if (!name) return std::nullopt;
    names.push_back(directory_ / *name);
    std::error_code error;
    free.push_back(!fs::exists(fs::symlink_status(names.back(), error)));
  }
  // The first free number after the highest taken: the same as the first free one counting from
  // 001 unless the size cap deleted files of the day, and then the numbers still follow the order
  // of rotation, which tells files of equal times apart when the oldest are deleted.
  const auto highest_taken = std::find(free.rbegin(), free.rend(), false);
  const auto after_taken = highest_taken == free.rend() ? free.begin() : highest_taken.base();
  if (const auto found = std::find(after_taken, free.end(), true); found != free.end()) {
    return names[static_cast<std::size_t>(found - free.begin())];
  }
  if (const auto found = std::find(free.begin(), free.end(), true); found != free.end()) {
    return names[static_cast<std::size_t>(found - free.begin())];
  }
  if (taken != TakenNames::kReuseOldest) return std::nullopt;
  std::vector<fs::path> taken_names = std::move(names);
  // The names are in order, so of files equally old the one with the lowest number goes.
  std::optional<std::pair<fs::file_time_type, fs::path>> oldest;
  for (auto& candidate : taken_names) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(candidate, error))) continue;
    const fs::file_time_type modified = fs::last_write_time(candidate, error);
    if (!error && (!oldest || modified < oldest->first)) oldest.emplace(modified, std::move(candidate));
  }
  if (!oldest || !DeleteLogFile(oldest->second)) return std::nullopt;
  return std::move(oldest->second);
}

bool FileOutput::HasRoom() { return retention_.KeptBytesBound() + bytes_ < limits_.max_total_bytes; }

bool FileOutput::MakeRoom() {
  // Most often the clean-up after the last rotation has not finished yet.
  retention_.WaitIdle();
  if (HasRoom()) return true;
  const TimePoint now = clock_.Now();
  const int today = DayOfMonth(now);
  if (no_room_on_ == today) return false;
  // A live file that could not be rotated is what grew; rotated, it is cleaned up like any other.
  if (rotation_failed_on_) {
    rotation_failed_on_.reset();
    Rotate(TakenNames::kReuseOldest);
    retention_.WaitIdle();
    if (HasRoom()) return true;
  }
  // Room for a whole live file's worth, so that the next deletions are not just one line away.
  const std::uint64_t wanted = bytes_ + live_max_bytes_;
  const std::uint64_t cap = limits_.max_total_bytes;
  retention_.Request(CleanUpJob(now, cap > wanted ? cap - wanted : 0));
  retention_.WaitIdle();
  if (HasRoom()) return true;
  no_room_on_ = today;
  ReportProblem(fmt::format("{} 的日志文件已达总量上限 {} 字节，且没有能删除的旧文件：今天余下的日志行不再写入",
                            sys::Utf8FromPath(path_), cap));
  return false;
}

RetentionJob FileOutput::CleanUpJob(TimePoint now, std::uint64_t max_kept_bytes) const {
  return RetentionJob{directory_, name_.base, name_.extension, now, retain_days_, path_, max_kept_bytes};
}

void FileOutput::RotateIfNewDay() noexcept {
  try {
    std::lock_guard lock(mutex_);
    const int today = DayOfMonth(clock_.Now());
    if (today != open_day_ && rotation_failed_on_ != today) Rotate();
  } catch (...) {
    ReportCurrentFault("无法轮转 {}", utf8_path_);
  }
}

void FileOutput::RunMidnightTimer(std::stop_token stop) noexcept {
  // The day is checked before each wait, so a midnight passed while starting up is not missed.
  do {
    RotateIfNewDay();
  } while (WaitForNextMidnight(stop));
}

bool FileOutput::WaitForNextMidnight(std::stop_token stop) noexcept {
  try {
    return clock_.WaitUntil(NextLocalMidnight(clock_.Now()), stop);
  } catch (...) {
    ReportCurrentFault("{} 的午夜轮转计时出错，一小时后再试", utf8_path_);
  }
  // The local time could not be worked out: try again in an hour rather than give up the timer.
  try {
    return clock_.WaitUntil(clock_.Now() + std::chrono::hours(1), stop);
  } catch (...) {
    ReportCurrentFault("{} 的午夜轮转计时已停止", utf8_path_);
    return false;
  }
}

}  // namespace brindle::platform::log
