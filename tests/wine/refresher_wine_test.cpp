// The Windows build's key renewal under Wine when the wall clock is set back: Wine reads the
// Windows system time from the Linux wall clock, which libfaketime moves, while the tick count
// the renewal also counts comes from a clock libfaketime leaves real.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/sys/files/file.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "wine_support.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

#ifdef BRINDLE_LIBFAKETIME
TEST(WineRefresher, RenewsOnTimeAfterTheWallClockIsSetBack) {
  std::filesystem::create_directories(BRINDLE_WINE_PREFIX);
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K1", 20));  // due 5 s after it came: at the next pass
  Deployment deployment(kWindowsBuild / "brindle.exe");
  const std::filesystem::path offset_file = deployment.dir() / "faketime-offset";
  ASSERT_TRUE(platform::sys::WriteFileAtomically(offset_file, "+0").has_value());
  AgentStart start = UnderWine({.config = "mcaddr = " + mc.BaseUrl() + "\nmcsecret = s\nmcapi = acl\nlog_level = 6\n"});
  start.process.environment.insert({{"LD_PRELOAD", BRINDLE_LIBFAKETIME},
                                    {"FAKETIME_TIMESTAMP_FILE", offset_file.string()},
                                    {"FAKETIME_NO_CACHE", "1"},
                                    {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}});
  RunningAgent agent(deployment, std::move(start));

  ASSERT_TRUE(mc.WaitForRequests(1, 60s)) << agent.Stdout() << agent.Stderr();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return deployment.ReadFile("runtime/logs/system.log").find("新key有效期至") != std::string::npos; },
                         10s));
  ASSERT_TRUE(platform::sys::WriteFileAtomically(offset_file, "-1d").has_value());
  ASSERT_TRUE(mc.WaitForRequests(2, 25s)) << "no renewal after the clock was set back";
  EXPECT_LT(std::chrono::steady_clock::now() - first, 15s);
}
#endif

}  // namespace
}  // namespace brindle::test
