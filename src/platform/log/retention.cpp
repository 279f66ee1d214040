#include "platform/log/retention.h"

#include <fmt/format.h>

#include "platform/log/fault.h"
#include "platform/log/report.h"
#include "platform/sys/files/path.h"

namespace brindle::platform::log {
namespace {

namespace fs = std::filesystem;

// Beyond this many days the cutoff would overflow the clock's range; no file is that old.
constexpr std::int64_t kMaxRetainDays = 100'000;

bool Matches(const fs::path& file, std::string_view base, std::string_view extension) {
  const std::string name = sys::Utf8FromPath(file.filename());
  return name.starts_with(base) && name.ends_with(extension);
}

bool Remove(const fs::path& file) {
  std::error_code error;
  if (fs::remove(file, error)) return true;
  // Rotated files are read-only, which stops deletion on Windows until the attribute is cleared.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add, error);
  if (fs::remove(file, error)) return true;
  ReportProblem(fmt::format("cannot delete {}: {}", sys::Utf8FromPath(file), platform::ErrorCodeText(error)));
  return false;
}

}  // namespace

std::size_t DeleteExpiredFiles(const fs::path& directory, std::string_view base,
                               std::string_view extension,
                               std::chrono::system_clock::time_point now, std::int64_t retain_days,
                               const fs::path& keep) {
  if (retain_days > kMaxRetainDays) return 0;
  const auto cutoff = now - std::chrono::hours(24) * retain_days;
  std::error_code error;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied,
                                      error);
  std::size_t deleted = 0;
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code entry_error;
    if (!fs::is_regular_file(entry.symlink_status(entry_error))) continue;
    if (!Matches(entry.path(), base, extension)) continue;
    if (!keep.empty() && fs::equivalent(entry.path(), keep, entry_error)) continue;
    const auto modified = entry.last_write_time(entry_error);
    if (entry_error) continue;
    if (std::chrono::file_clock::to_sys(modified) < cutoff && Remove(entry.path())) ++deleted;
  }
  if (error) {
    ReportProblem(
        fmt::format("cannot clean up {}: {}", sys::Utf8FromPath(directory), platform::ErrorCodeText(error)));
  }
  return deleted;
}

RetentionWorker::~RetentionWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void RetentionWorker::Request(RetentionJob job) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    pending_ = std::move(job);
    ++requested_;
    changed_.notify_all();
  } catch (const std::exception& error) {
    ReportProblem(fmt::format("cannot start the clean-up of old log files: {}", error.what()));
  }
}

void RetentionWorker::WaitIdle() {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = requested_;
  changed_.wait(lock, [&] { return finished_ >= target; });
}

void RetentionWorker::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return pending_.has_value() || stopping_; });
    if (!pending_) return;  // stopping, and the requested pass is done
    RetentionJob job = std::move(*pending_);
    pending_.reset();
    const std::uint64_t taken = requested_;
    lock.unlock();
    try {
      DeleteExpiredFiles(job.directory, job.base, job.extension, job.now, job.retain_days, job.keep);
    } catch (...) {
      // The pass ends here; the next rotation asks for a new one.
      ReportCurrentFault("cannot clean up old log files");
    }
    lock.lock();
    finished_ = taken;
    changed_.notify_all();
  }
}

}  // namespace brindle::platform::log
