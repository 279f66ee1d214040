#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_time_at.h"
#include "manual_clock.h"
#include "platform/error.h"
#include "platform/log/logger.h"
#include "platform/sys/files/path.h"
#include "platform/sys/process/event.h"
#include "platform/sys/time/local_time.h"
#include "temp_dir.h"

namespace {

// Counts how often it is formatted, to show that disabled levels are not formatted.
struct Counted {
  int* formatted;
};

// Throws from its formatter, as a faulty user type could.
struct Exploding {};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& counted, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*counted.formatted, ctx);
  }
};

template <>
struct fmt::formatter<Exploding> : fmt::formatter<int> {
  auto format(const Exploding&, fmt::format_context& ctx) const -> decltype(ctx.out()) {
    throw std::runtime_error("boom");
  }
};

namespace brindle::platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

using test::LocalAt;

std::vector<std::string> ReadLines(const std::string& utf8_path) {
  std::ifstream in(sys::PathFromUtf8(utf8_path).value(), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Collects what the logger writes, as texts.
class Collected {
 public:
  Logger::Sink Sink() {
    return [this](const Record& record) {
      std::lock_guard lock(mutex_);
      texts_.push_back(record.text);
    };
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class LoggerTest : public testing::Test {
 protected:
  ManualClock clock_{LocalAt(2024, 5, 6, 7, 8, 9) + 10ms};
  Logger logger_{clock_};
  Collected collected_;
  test::TempDir dir_;
};

TEST_F(LoggerTest, WritesOnlyLevelsUpToTheSetOne) {
  const struct {
    int setting;
    std::vector<std::string> written;
  } cases[] = {
      {7, {"0", "1", "2", "3", "4", "5", "6", "7"}},
      {4, {"0", "1", "2", "3", "4"}},
      {0, {"0"}},
      {-1, {}},
  };
  for (const auto& c : cases) {
    Logger logger(clock_);
    Collected collected;
    logger.AddSink(collected.Sink());
    logger.SetLevel(c.setting);
    for (int level = 0; level <= 7; ++level) {
      EXPECT_EQ(logger.Enabled(static_cast<Level>(level)), level <= c.setting);
      Log(logger, static_cast<Level>(level), "{}", level);
    }
    EXPECT_EQ(collected.Texts(), c.written) << "level " << c.setting;
  }
}

TEST_F(LoggerTest, FormatsOnlyWhenTheLevelIsEnabled) {
  logger_.AddSink(collected_.Sink());
  logger_.SetLevel(static_cast<int>(Level::kWarning));
  int formatted = 0;
  Log(logger_, Level::kNotice, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  Log(logger_, Level::kWarning, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(collected_.Texts(), std::vector<std::string>{"1"});
}

TEST_F(LoggerTest, TextWithoutArgumentsIsWrittenLiterally) {
  logger_.AddSink(collected_.Sink());
  const std::string runtime_text = "from a {variable} 50%";
  Log(logger_, Level::kError, "100% done {}");
  Log(logger_, Level::kError, "{0} {:d} %s %d");
  Log(logger_, Level::kError, runtime_text);
  Log(logger_, Level::kError, "{} of {} at {:.1f}%", 3, std::string("x"), 99.44);
  Log(logger_, Level::kError, "{{literal}} {}", "arg");
  EXPECT_EQ(collected_.Texts(),
            (std::vector<std::string>{"100% done {}", "{0} {:d} %s %d", "from a {variable} 50%",
                                      "3 of x at 99.4%", "{literal} arg"}));
}

TEST_F(LoggerTest, FormattingFailureDoesNotThrow) {
  logger_.AddSink(collected_.Sink());
  EXPECT_NO_THROW(Log(logger_, Level::kError, "value {}", Exploding{}));
  EXPECT_NO_THROW(Log(logger_, Level::kError, fmt::runtime("{:d}"), "not a number"));
  const std::vector<std::string> texts = collected_.Texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "value {}（格式化失败：boom）");
  EXPECT_EQ(texts[1], "{:d}（格式化失败：invalid type specifier）");
}

TEST_F(LoggerTest, FileLinesCarryTheCallTimeAndTheCallersPosition) {
  const std::string path = dir_ / "system.log";
  logger_.AddFileOutput(path, 30);
  logger_.SetSourcePosition(true);
  const int line = __LINE__ + 1;
  Log(logger_, Level::kError, "MC request failed: {}", platform::Error{"timeout"});
  logger_.SetSourcePosition(false);
  Log(logger_, Level::kNotice, "stop...");
  EXPECT_EQ(ReadLines(path),
            (std::vector<std::string>{
                fmt::format("2024/05/06 07:08:09.010  [E] [log_logger_test.cpp:{}]  "
                            "MC request failed: timeout",
                            line),
                "2024/05/06 07:08:09.010  [N]  stop..."}));
}

TEST_F(LoggerTest, ConsoleCopyHasTheColouredTagAndCanBeSwitchedOff) {
  testing::internal::CaptureStdout();
  logger_.SetConsole(true);
  Log(logger_, Level::kWarning, "disk 90% full");
  logger_.SetConsole(false);
  Log(logger_, Level::kWarning, "not on the console");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "2024/05/06 07:08:09.010 \x1b[1;33m[W]\x1b[0m  disk 90% full\n");
}

TEST_F(LoggerTest, UnusableFileLeavesTheOtherOutputsWorking) {
  fs::create_directory(sys::PathFromUtf8(dir_ / "a-directory").value());
  const std::string good = dir_ / "good.log";
  logger_.AddFileOutput(dir_ / "a-directory", 30);
  logger_.AddFileOutput(dir_ / "bad\"name.log", 30);
  logger_.AddFileOutput(good, 30);
  logger_.AddSink(collected_.Sink());
  Log(logger_, Level::kError, "still here");
  EXPECT_EQ(ReadLines(good), std::vector<std::string>{"2024/05/06 07:08:09.010  [E]  still here"});
  EXPECT_EQ(collected_.Texts(), std::vector<std::string>{"still here"});
}

TEST_F(LoggerTest, DefaultLoggerCallsRecordTheCallersPosition) {
  // The default logger lives for the whole test program, so its sink only records while armed.
  static std::mutex mutex;
  static std::vector<Record>* records = nullptr;
  static std::once_flag sink_added;
  std::call_once(sink_added, [] {
    Default().AddSink([](const Record& record) {
      std::lock_guard lock(mutex);
      if (records != nullptr) records->push_back(record);
    });
  });
  std::vector<Record> seen;
  {
    std::lock_guard lock(mutex);
    records = &seen;
  }
  const std::uint_least32_t line = __LINE__ + 1;
  log::Error("100% {}");
  log::Warning("{} items", 3);
  log::Debug("{}", "last");
  Default().Flush();
  {
    std::lock_guard lock(mutex);
    records = nullptr;
  }
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].level, Level::kError);
  EXPECT_EQ(seen[0].text, "100% {}");
  EXPECT_EQ(seen[1].level, Level::kWarning);
  EXPECT_EQ(seen[1].text, "3 items");
  EXPECT_EQ(seen[2].level, Level::kDebug);
  EXPECT_EQ(seen[2].text, "last");
  EXPECT_EQ(BaseFileName(seen[0].file), "log_logger_test.cpp");
  EXPECT_EQ(seen[0].line, line);
  EXPECT_EQ(seen[1].line, line + 1);
}

TEST_F(LoggerTest, QueuedMessagesFromManyThreadsArriveCompleteAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kMessages = 500;
  const std::string path = dir_ / "system.log";
  logger_.AddFileOutput(path, 30);
  logger_.EnableQueue(16);
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        for (int i = 0; i < kMessages; ++i) Log(logger_, Level::kNotice, "t{} m{}", thread, i);
      });
    }
  }
  logger_.Flush();  // the logger stays alive: only Flush can have made the lines visible
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kMessages});
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int thread = -1;
    int message = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "2024/05/06 07:08:09.010  [N]  t%d m%d", &thread, &message),
              2)
        << line;
    ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
    EXPECT_EQ(message, next[thread]++) << line;
  }
}

TEST_F(LoggerTest, DestructionWritesOutTheQueue) {
  const std::string path = dir_ / "system.log";
  {
    Logger logger(clock_);
    logger.AddFileOutput(path, 30);
    logger.EnableQueue();
    for (int i = 0; i < 100; ++i) Log(logger, Level::kInformational, "m{}", i);
    Log(logger, Level::kWarning, "stop...");
  }
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 101u);
  EXPECT_EQ(lines.back(), "2024/05/06 07:08:09.010  [W]  stop...");
}

TEST_F(LoggerTest, WriterReportsAThrowingOutputAndGoesOnWithTheNextLine) {
  logger_.AddSink([](const Record& record) {
    if (record.text == "std fault") throw std::runtime_error("sink broke");
    if (record.text == "other fault") throw 7;
  });
  const std::string path = dir_ / "system.log";
  logger_.AddFileOutput(path, 30);
  logger_.EnableQueue();
  testing::internal::CaptureStderr();
  for (const char* text : {"first", "std fault", "second", "other fault", "third"}) {
    Log(logger_, Level::kNotice, "{}", text);
  }
  logger_.Flush();
  const std::string reports = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reports,
            "brindle 日志：一条日志消息丢失：sink broke\n"
            "brindle 日志：一条日志消息丢失：未知异常\n");
  std::vector<std::string> texts;
  for (const auto& line : ReadLines(path)) texts.push_back(line.substr(line.rfind("  ") + 2));
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "std fault", "second", "other fault", "third"}));
}

// A writer held up by its first record while callers keep logging into a queue of one entry.
TEST_F(LoggerTest, FullQueueMakesCallersWaitWithoutLosingOrReordering) {
  constexpr int kMessages = 200;
  sys::Event writer_busy;
  sys::Event released;
  bool first = true;
  logger_.AddSink([&](const Record&) {
    if (!std::exchange(first, false)) return;
    writer_busy.Set();
    released.Wait();
  });
  logger_.AddSink(collected_.Sink());
  const std::string path = dir_ / "system.log";
  logger_.AddFileOutput(path, 30);
  logger_.EnableQueue(1);

  const TimePoint call_time = clock_.Now();
  Log(logger_, Level::kNotice, "m0");
  writer_busy.Wait();
  Log(logger_, Level::kNotice, "m1");  // fills the queue
  sys::Event producer_started;
  std::jthread producer([&] {
    producer_started.Set();
    for (int i = 2; i < kMessages; ++i) Log(logger_, Level::kNotice, "m{}", i);
  });
  producer_started.Wait();
  // m1 waits in the queue while the time moves on: its line must keep the time of the call.
  clock_.Advance(1h);
  released.Set();
  producer.join();
  logger_.Flush();

  std::vector<std::string> expected;
  for (int i = 0; i < kMessages; ++i) expected.push_back(fmt::format("m{}", i));
  EXPECT_EQ(collected_.Texts(), expected);
  const std::vector<std::string> lines = ReadLines(path);
  ASSERT_EQ(lines.size(), std::size_t{kMessages});
  EXPECT_EQ(lines[1], fmt::format("{}  [N]  m1", FormatTime(call_time)));
  EXPECT_EQ(lines.back(), fmt::format("{}  [N]  m{}", FormatTime(call_time + 1h), kMessages - 1));
}

}  // namespace
}  // namespace brindle::platform::log
