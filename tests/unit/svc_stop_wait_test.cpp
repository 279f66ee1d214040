#include <gtest/gtest.h>

#include <numeric>

#include "platform/svc/stop_wait.h"

namespace brindle::platform::svc {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the wait sleeps.
class FakeClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void SleepFor(std::chrono::milliseconds duration) override {
    sleeps.push_back(duration);
    now_ += duration;
  }
  std::chrono::milliseconds Slept() const { return std::accumulate(sleeps.begin(), sleeps.end(), 0ms); }

  std::vector<std::chrono::milliseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{};
};

TEST(SvcKillTimeout, ReadsDecimalMillisecondsAndFallsBackToTwentySeconds) {
  const std::vector<std::pair<std::optional<std::string_view>, std::chrono::milliseconds>> cases = {
      {"5000", 5000ms},     {"0", 0ms},           {"12000", 12000ms},   {std::nullopt, 20000ms},
      {"", 20000ms},        {"abc", 20000ms},     {"-5", 20000ms},      {"5000ms", 20000ms},
      {" 5000", 20000ms},   {"99999999999", 20000ms},
  };
  for (const auto& [text, timeout] : cases) EXPECT_EQ(KillTimeout(text), timeout) << text.value_or("(absent)");
}

TEST(SvcStopAndWait, PollsEvery50MsUntilTheServiceReportsStopped) {
  FakeClock clock;
  int queries = 0;
  const auto stopped = StopAndWait([] { return std::expected<void, Error>(); },
                                   [&]() -> std::expected<bool, Error> { return ++queries == 4; }, 20100ms, clock);
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(queries, 4);
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms}));
}

TEST(SvcStopAndWait, GivesUpAtTheLimitWhenTheServiceNeverStops) {
  FakeClock clock;
  int queries = 0;
  const auto stopped = StopAndWait([] { return std::expected<void, Error>(); },
                                   [&]() -> std::expected<bool, Error> {
                                     ++queries;
                                     return false;
                                   },
                                   KillTimeout("230") + kStopGrace, clock);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message, "服务在 330 毫秒内没有停止");
  EXPECT_EQ(clock.Slept(), 330ms);  // the last sleep is cut to end at the limit
  EXPECT_EQ(clock.sleeps.back(), 30ms);
  EXPECT_EQ(queries, 8);  // at 0, 50, ..., 300 and at the limit itself
}

TEST(SvcStopAndWait, AFailedStopControlOrQueryEndsTheWaitAtOnce) {
  FakeClock clock;
  int queries = 0;
  const auto not_started = StopAndWait(
      [] { return std::expected<void, Error>(std::unexpected(Error{"ControlService: The service has not been started"})); },
      [&]() -> std::expected<bool, Error> { return ++queries > 0; }, 20100ms, clock);
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(not_started.error().message, "ControlService: The service has not been started");
  EXPECT_EQ(queries, 0);

  const auto query_failed = StopAndWait([] { return std::expected<void, Error>(); },
                                        []() -> std::expected<bool, Error> { return std::unexpected(Error{"gone"}); },
                                        20100ms, clock);
  ASSERT_FALSE(query_failed.has_value());
  EXPECT_EQ(query_failed.error().message, "gone");
  EXPECT_TRUE(clock.sleeps.empty());
}

}  // namespace
}  // namespace brindle::platform::svc
