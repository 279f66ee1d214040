#include "platform/log/retention.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "platform/log/report.h"
#include "platform/sys/files/path.h"

namespace brindle::platform::log {
namespace {

namespace fs = std::filesystem;

// Beyond this many days the cutoff would overflow the clock's range; no file is that old.
constexpr std::int64_t kMaxRetainDays = 100'000;

struct LogFileEntry {
  fs::path path;
  std::string name;
  fs::file_time_type modified;
  std::uint64_t bytes = 0;
};

// The regular files under `directory` named like the log's files, the live file `keep` left out.
std::vector<LogFileEntry> ListLogFiles(const fs::path& directory, std::string_view base, std::string_view extension,
                                       const fs::path& keep) {
  std::vector<LogFileEntry> files;
  std::error_code error;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_error;
    if (!fs::is_regular_file(entry.symlink_status(entry_error))) continue;
    std::string name = sys::Utf8FromPath(entry.path().filename());
    if (!name.starts_with(base) || !name.ends_with(extension)) continue;
    if (!keep.empty() && fs::equivalent(entry.path(), keep, entry_error)) continue;
    const auto modified = entry.last_write_time(entry_error);
    if (entry_error) continue;
    const std::uintmax_t bytes = entry.file_size(entry_error);
    if (entry_error) continue;
    files.push_back(LogFileEntry{entry.path(), std::move(name), modified, bytes});
  }
  if (error) {
    ReportProblem(fmt::format("无法清理 {}：{}", sys::Utf8FromPath(directory), platform::ErrorCodeText(error)));
  }
  return files;
}

// Deletes the files last modified before the retention's cutoff; gives back the others.
std::vector<LogFileEntry> DeleteExpired(std::vector<LogFileEntry> files, std::chrono::system_clock::time_point now,
                                        std::int64_t retain_days, std::size_t& deleted) {
  if (retain_days > kMaxRetainDays) return files;
  const auto cutoff = now - std::chrono::hours(24) * retain_days;
  std::vector<LogFileEntry> kept;
  for (auto& file : files) {
    if (std::chrono::file_clock::to_sys(file.modified) < cutoff && DeleteLogFile(file.path)) {
      ++deleted;
    } else {
      kept.push_back(std::move(file));
    }
  }
  return kept;
}

// "<base>.YYYY-MM-DD.NNN<extension>", as RotatedFileName makes them.
bool IsRotatedFileName(std::string_view name, std::string_view base, std::string_view extension) {
  constexpr std::string_view kShape = ".0000-00-00.000";
  if (name.size() != base.size() + kShape.size() + extension.size() || !name.starts_with(base) ||
      !name.ends_with(extension)) {
    return false;
  }
  const std::string_view middle = name.substr(base.size(), kShape.size());
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = middle[i] >= '0' && middle[i] <= '9';
    if (kShape[i] == '0' ? !digit : middle[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

bool DeleteLogFile(const fs::path& file) {
  std::error_code error;
  if (fs::remove(file, error)) return true;
  // Rotated files are read-only, which stops deletion on Windows until the attribute is cleared.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, error);
  if (fs::remove(file, error)) return true;
  ReportProblem(fmt::format("无法删除 {}：{}", sys::Utf8FromPath(file), platform::ErrorCodeText(error)));
  return false;
}

std::size_t DeleteExpiredFiles(const fs::path& directory, std::string_view base, std::string_view extension,
                               std::chrono::system_clock::time_point now, std::int64_t retain_days,
                               const fs::path& keep) {
  std::size_t deleted = 0;
  DeleteExpired(ListLogFiles(directory, base, extension, keep), now, retain_days, deleted);
  return deleted;
}

std::uint64_t CleanUpLogFiles(const RetentionJob& job) {
  std::size_t deleted = 0;
  std::vector<LogFileEntry> files =
      DeleteExpired(ListLogFiles(job.directory, job.base, job.extension, job.keep), job.now, job.retain_days, deleted);
  // Expiry takes every file named like the log's, but space is made only from the logger's own
  // rotated files: a young file of another program ("systemd.log" beside "system.log") stays.
  std::erase_if(files,
                [&](const LogFileEntry& file) { return !IsRotatedFileName(file.name, job.base, job.extension); });
  std::ranges::sort(files, [](const LogFileEntry& a, const LogFileEntry& b) {
    return std::tie(a.modified, a.name, a.path) < std::tie(b.modified, b.name, b.path);
  });
  std::uint64_t kept = 0;
  for (const auto& file : files) kept += file.bytes;
  for (const auto& file : files) {
    if (kept <= job.max_kept_bytes) break;
    if (DeleteLogFile(file.path)) kept -= file.bytes;
  }
  return kept;
}

RetentionWorker::~RetentionWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RetentionWorker::Request(RetentionJob job, std::uint64_t rotated_bytes) noexcept {
  try {
    std::lock_guard lock(mutex_);
    // Counted first: the file is there whether or not a pass can be started for it.
    unseen_bytes_ += rotated_bytes;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    if (pending_) job.max_kept_bytes = std::min(job.max_kept_bytes, pending_->max_kept_bytes);
    pending_ = std::move(job);
    ++requested_;
    changed_.notify_all();
  } catch (const std::exception& error) {
    ReportProblem(fmt::format("无法启动旧日志文件的清理：{}", error.what()));
  }
}

void RetentionWorker::WaitIdle() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = requested_;
  changed_.wait(lock, [&] { return finished_ >= target; });
}

std::uint64_t RetentionWorker::KeptBytesBound() {
  std::lock_guard lock(mutex_);
  return kept_bytes_ + unseen_bytes_;
}

void RetentionWorker::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return pending_.has_value() || stopping_; });
    if (!pending_) return;  // stopping, and the requested pass is done
    RetentionJob job = std::move(*pending_);
    pending_.reset();
    const std::uint64_t taken = requested_;
    // The files rotated so far are on disk before the walk starts; later ones may be missed by it.
    const std::uint64_t seen = unseen_bytes_;
    lock.unlock();
    std::optional<std::uint64_t> kept;
    try {
      kept = CleanUpLogFiles(job);
    } catch (...) {
      // The pass ends here; the next rotation asks for a new one.
      ReportCurrentFault("无法清理旧日志文件");
    }
    lock.lock();
    if (kept) {
      kept_bytes_ = *kept;
      unseen_bytes_ -= seen;
    }
    finished_ = taken;
    changed_.notify_all();
  }
}

}  // namespace brindle::platform::log
