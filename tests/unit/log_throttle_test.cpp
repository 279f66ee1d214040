#include "platform/log/throttle.h"

#include <gtest/gtest.h>

#include <optional>

namespace brindle::platform::log {
namespace {

using namespace std::chrono_literals;

TEST(Throttle, LetsOneThroughPerIntervalAndTheNextOneCarriesTheCountLeftOut) {
  Throttle throttle(1s);
  const Throttle::Clock::time_point start{};
  EXPECT_EQ(throttle.Admit(start), std::optional<std::uint64_t>(0));
  EXPECT_EQ(throttle.Admit(start), std::nullopt);
  EXPECT_EQ(throttle.Admit(start + 999ms), std::nullopt);
  EXPECT_EQ(throttle.Admit(start + 1s), std::optional<std::uint64_t>(2));
  EXPECT_EQ(throttle.Admit(start + 1500ms), std::nullopt);
  // A quiet spell changes nothing: the next one passes with the one left out since.
  EXPECT_EQ(throttle.Admit(start + 1h), std::optional<std::uint64_t>(1));
  EXPECT_EQ(throttle.Admit(start + 2h), std::optional<std::uint64_t>(0));
}

TEST(Throttle, TheFirstMessageEverPassesWhateverTheClockReads) {
  Throttle throttle(1s);
  EXPECT_EQ(throttle.Admit(Throttle::Clock::time_point::min() + 1s), std::optional<std::uint64_t>(0));
}

}  // namespace
}  // namespace brindle::platform::log
