// The Windows build under Wine killed from Linux at random moments of a token-reset storm: a few
// times here, more with `make crash`. The same checks as the Linux build's crash test.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/crash_checks.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "wine_support.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

TEST(WineCrashConsistency, KillsDuringTokenResetsLoseNothingAndLeaveNothing) {
  std::filesystem::create_directories(BRINDLE_WINE_PREFIX);
  FakeMc mc;
  Deployment deployment(kWindowsBuild / "brindle.exe");
  KillRepeatedly(
      deployment, UnderWine({.config = "mcaddr = " + mc.BaseUrl() + "\nmcsecret = s\nmcapi = acl\nlog_level = 7\n"}),
      {.kills = CountFromEnvironment("BRINDLE_CRASH_KILLS_WINE", 3), .shortest_wait = 20ms, .longest_wait = 400ms});
}

}  // namespace
}  // namespace brindle::test
