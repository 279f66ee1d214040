#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace brindle::platform::log {

// Deletes every regular file under `directory` (recursively) whose name starts with `base`, ends
// with `extension` and was last modified more than `retain_days` days before `now`, read-only
// files included; `keep` (the live file) is never deleted. Failures are reported on stderr.
// Returns the number of files deleted.
std::size_t DeleteExpiredFiles(const std::filesystem::path& directory, std::string_view base,
                               std::string_view extension,
                               std::chrono::system_clock::time_point now, std::int64_t retain_days,
                               const std::filesystem::path& keep = {});

struct RetentionJob {
  std::filesystem::path directory;
  std::string base;
  std::string extension;
  std::chrono::system_clock::time_point now;
  std::int64_t retain_days = 0;
  std::filesystem::path keep;
};

// Runs deletions on a thread of its own, one pass at a time, so that a rotation never waits for
// a slow directory walk. Requests made while a pass is waiting to start are merged into one.
class RetentionWorker {
 public:
  RetentionWorker() = default;
  RetentionWorker(const RetentionWorker&) = delete;
  RetentionWorker& operator=(const RetentionWorker&) = delete;
  ~RetentionWorker();  // finishes the requested pass, then stops

  void Request(RetentionJob job) noexcept;
  // Returns once every pass requested before the call has finished.
  void WaitIdle();

 private:
  void Run();

  // A plain flag rather than a stop token: with MinGW-w64 GCC 12, destroying a stop callback that
  // another thread has just run can hang (its atomic wait loses wake-ups).
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<RetentionJob> pending_;
  std::uint64_t requested_ = 0;
  std::uint64_t finished_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brindle::platform::log
