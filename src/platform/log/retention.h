#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <limits>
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

// Deletes one log file, read-only or not; a failure is reported on stderr.
bool DeleteLogFile(const std::filesystem::path& file);

struct RetentionJob {
  std::filesystem::path directory;
  std::string base;
  std::string extension;
  std::chrono::system_clock::time_point now;
  std::int64_t retain_days = 0;
  std::filesystem::path keep;
  // What the files left after the expired ones may hold together; beyond it the oldest go.
  std::uint64_t max_kept_bytes = std::numeric_limits<std::uint64_t>::max();
};

// One clean-up pass over the files DeleteExpiredFiles looks at: deletes the expired ones, then the
// oldest of the others (by last modification, then by name) until those left hold at most
// `job.max_kept_bytes`. Returns the bytes that the files left hold (those that could not be
// deleted included).
std::uint64_t CleanUpLogFiles(const RetentionJob& job);

// Runs clean-up passes on a thread of its own, one at a time, so that a rotation never waits for
// a slow directory walk. Requests made while a pass is waiting to start are merged into one, with
// the smallest of their byte limits.
class RetentionWorker {
 public:
  RetentionWorker() = default;
  RetentionWorker(const RetentionWorker&) = delete;
  RetentionWorker& operator=(const RetentionWorker&) = delete;
  ~RetentionWorker();  // finishes the requested pass, then stops

  // `rotated_bytes` is the size of a file rotated just before the request, which counts towards
  // KeptBytesBound until a pass has seen it.
  void Request(RetentionJob job, std::uint64_t rotated_bytes = 0) noexcept;
  // Returns once every pass requested before the call has finished.
  void WaitIdle();
  // At least what the rotated files hold, as far as this worker knows: the bytes that the last
  // finished pass left, plus the files rotated since that pass started. Files found at start-up
  // count from the first pass on.
  std::uint64_t KeptBytesBound();

 private:
  void Run();

  // A plain flag rather than a stop token: with MinGW-w64 GCC 12, destroying a stop callback that
  // another thread has just run can hang (its atomic wait loses wake-ups).
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<RetentionJob> pending_;
  std::uint64_t requested_ = 0;
  std::uint64_t finished_ = 0;
  std::uint64_t kept_bytes_ = 0;    // left by the last finished pass
  std::uint64_t unseen_bytes_ = 0;  // rotated after the last finished pass started
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brindle::platform::log
