#include "platform/log/logger.h"

#include <algorithm>

#include "platform/log/console_output.h"
#include "platform/log/file_output.h"
#include "platform/log/report.h"

namespace brindle::platform::log {

namespace detail {

std::string FormatFailure(std::string_view format, std::string_view reason) {
  return fmt::format("{}（格式化失败：{}）", format, reason);
}

}  // namespace detail

Logger::Logger(Clock& clock) : clock_(clock) {}

Logger::~Logger() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_not_empty_.notify_all();
  queue_not_full_.notify_all();
  if (writer_.joinable()) writer_.join();
  queued_.store(false);
}

void Logger::SetLevel(int level) { level_.store(level, std::memory_order_relaxed); }

void Logger::SetConsole(bool enabled) {
  std::lock_guard lock(outputs_mutex_);
  if (enabled && !console_) console_ = std::make_unique<ConsoleOutput>();
  console_enabled_ = enabled;
}

void Logger::SetSourcePosition(bool enabled) {
  std::lock_guard lock(outputs_mutex_);
  source_position_ = enabled;
}

void Logger::AddFileOutput(std::string_view path, std::int64_t retain_days, LogFolder folder, FileLimits limits) {
  auto output = FileOutput::Open(path, retain_days, clock_, limits, folder);
  if (!output) {
    ReportProblem(output.error().message);
    return;
  }
  std::lock_guard lock(outputs_mutex_);
  files_.push_back(std::move(*output));
}

void Logger::AddSink(Sink sink) {
  std::lock_guard lock(outputs_mutex_);
  sinks_.push_back(std::move(sink));
}

void Logger::EnableQueue(std::size_t capacity) {
  std::lock_guard lock(queue_mutex_);
  if (writer_.joinable() || stopping_) return;
  capacity_ = std::max<std::size_t>(capacity, 1);
  try {
    writer_ = std::thread([this] { RunWriter(); });
  } catch (const std::system_error& error) {
    ReportProblem(fmt::format("无法启动日志写入线程，改为直接写入：{}", error.what()));
    return;
  }
  queued_.store(true, std::memory_order_release);
}

void Logger::Flush() {
  if (!queued_.load(std::memory_order_acquire)) return;  // direct writes are complete on return
  std::unique_lock lock(queue_mutex_);
  // A sink that flushes would otherwise wait for its own writer.
  if (std::this_thread::get_id() == writer_.get_id()) return;
  const std::uint64_t target = enqueued_;
  queue_written_.wait(lock, [&] { return written_ >= target; });
}

bool Logger::Enabled(Level level) const {
  return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
}

void Logger::Write(Level level, std::source_location where, std::string text) noexcept {
  if (!Enabled(level)) return;
  try {
    Record record{clock_.Now(), level, where.file_name(), where.line(), std::move(text)};
    if (queued_.load(std::memory_order_acquire)) {
      Enqueue(std::move(record));
    } else {
      Dispatch(record);
    }
  } catch (...) {
    // Out of memory or a failing clock: the message is dropped rather than thrown at the caller.
  }
}

void Logger::Dispatch(const Record& record) noexcept {
  try {
    std::lock_guard lock(outputs_mutex_);
    if (!files_.empty()) {
      const std::string line = FormatFileLine(record, source_position_);
      for (const auto& file : files_) file->Write(record.time, line);
    }
    if (console_enabled_) console_->Write(FormatConsoleLine(record, source_position_));
    for (const auto& sink : sinks_) sink(record);
  } catch (...) {
    // Whatever an output or a sink throws costs this message only; the writer goes on.
    ReportCurrentFault("一条日志消息丢失");
  }
}

void Logger::Enqueue(Record record) {
  {
    std::unique_lock lock(queue_mutex_);
    queue_not_full_.wait(lock, [&] { return queue_.size() < capacity_ || stopping_; });
    queue_.push_back(std::move(record));
    ++enqueued_;
  }
  queue_not_empty_.notify_one();
}

void Logger::RunWriter() {
  std::unique_lock lock(queue_mutex_);
  while (true) {
    queue_not_empty_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, and everything is written
    Record record = std::move(queue_.front());
    queue_.pop_front();
    queue_not_full_.notify_one();
    lock.unlock();
    Dispatch(record);
    lock.lock();
    ++written_;
    queue_written_.notify_all();
  }
}

Logger& Default() {
  static Logger logger;
  return logger;
}

}  // namespace brindle::platform::log
