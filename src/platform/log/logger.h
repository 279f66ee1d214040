#pragma once

#include <fmt/format.h>

#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/log/clock.h"
#include "platform/log/file_limits.h"
#include "platform/log/level.h"
#include "platform/log/line_format.h"
#include "platform/log/log_folder.h"

namespace brindle::platform::log {

class ConsoleOutput;
class FileOutput;

// Writes levelled messages to log files and, on request, to standard output. Messages are written
// in the caller's thread until EnableQueue hands them to one writer thread. Nothing here throws
// or fails towards the caller; the logger's own trouble goes to stderr.
class Logger {
 public:
  // Receives every written record in the writing thread, after the files and the console. A sink
  // must not log through the same logger (a full queue would wait for itself).
  using Sink = std::function<void(const Record&)>;

  explicit Logger(Clock& clock = SystemClock());
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();  // writes out what is queued, stops the writer and the files' timers

  // A message is written only when its level number is <= `level`; the default is 7.
  void SetLevel(int level);
  void SetConsole(bool enabled);
  void SetSourcePosition(bool enabled);
  // Failures are reported on stderr and leave the logger without this file.
  void AddFileOutput(std::string_view path, std::int64_t retain_days, LogFolder folder = LogFolder::kConfigured,
                     FileLimits limits = {});
  void AddSink(Sink sink);
  // From now on one writer thread writes, fed by a queue of `capacity` entries that makes callers
  // wait when full. Later calls change nothing.
  void EnableQueue(std::size_t capacity = 1000);
  // Returns once everything logged before the call is written.
  void Flush();

  bool Enabled(Level level) const;
  void Write(Level level, std::source_location where, std::string text) noexcept;

 private:
  void Dispatch(const Record& record) noexcept;
  void Enqueue(Record record);
  void RunWriter();

  Clock& clock_;
  std::atomic<int> level_{static_cast<int>(Level::kDebug)};

  // Held while a record is written to the outputs, which serialises writing.
  std::mutex outputs_mutex_;
  bool console_enabled_ = false;
  bool source_position_ = false;
  std::unique_ptr<ConsoleOutput> console_;
  std::vector<std::unique_ptr<FileOutput>> files_;
  std::vector<Sink> sinks_;

  std::atomic<bool> queued_{false};
  std::mutex queue_mutex_;
  std::condition_variable queue_not_empty_;
  std::condition_variable queue_not_full_;
  std::condition_variable queue_written_;
  std::deque<Record> queue_;
  std::size_t capacity_ = 0;
  std::uint64_t enqueued_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread writer_;
};

// The process-wide logger.
Logger& Default();

// A format string together with the position of the log call it was written in. The position is
// captured by the default argument, which is evaluated where the call is made.
template <typename... Args>
struct FormatAt {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  consteval FormatAt(const S& format,
                     std::source_location location = std::source_location::current())
      : text(format), where(location) {}
  // A format text known only at run time (fmt::runtime); its errors show in the written line.
  FormatAt(fmt::basic_runtime<char> format,
           std::source_location location = std::source_location::current())
      : text(format), where(location) {}
  fmt::format_string<Args...> text;
  std::source_location where;
};

// Without arguments the text is the message itself, written as it is ("{}" and "%" included).
template <>
struct FormatAt<> {
  template <typename S>
    requires std::convertible_to<const S&, std::string_view>
  FormatAt(const S& message, std::source_location location = std::source_location::current())
      : text(message), where(location) {}
  std::string_view text;
  std::source_location where;
};

namespace detail {

// What is written when formatting throws: the format text and why it failed.
std::string FormatFailure(std::string_view format, std::string_view reason);

// The format text was checked at compile time against the argument types.
template <typename... Args>
std::string Render(std::string_view format, Args&... args) {
  try {
    return fmt::vformat(format, fmt::make_format_args(args...));
  } catch (const std::exception& error) {
    return FormatFailure(format, error.what());
  } catch (...) {
    return FormatFailure(format, "未知异常");
  }
}

}  // namespace detail

// Formats (only when the level is enabled) and writes one message to `logger`.
template <typename... Args>
void Log(Logger& logger, Level level, FormatAt<std::type_identity_t<Args>...> format,
         Args&&... args) noexcept {
  if (!logger.Enabled(level)) return;
  try {
    if constexpr (sizeof...(Args) == 0) {
      logger.Write(level, format.where, std::string(format.text));
    } else {
      const fmt::string_view text = format.text;
      logger.Write(level, format.where,
                   detail::Render(std::string_view(text.data(), text.size()), args...));
    }
  } catch (...) {
    // Out of memory while building the text: the message is dropped.
  }
}

template <typename... Args>
void Emergency(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) noexcept {
  Log(Default(), Level::kEmergency, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Alert(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) noexcept {
  Log(Default(), Level::kAlert, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Critical(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) noexcept {
  Log(Default(), Level::kCritical, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Error(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) noexcept {
  Log(Default(), Level::kError, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Warning(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) noexcept {
  Log(Default(), Level::kWarning, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Notice(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) noexcept {
  Log(Default(), Level::kNotice, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Informational(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) noexcept {
  Log(Default(), Level::kInformational, format, std::forward<Args>(args)...);
}
template <typename... Args>
void Debug(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) noexcept {
  Log(Default(), Level::kDebug, format, std::forward<Args>(args)...);
}

}  // namespace brindle::platform::log
