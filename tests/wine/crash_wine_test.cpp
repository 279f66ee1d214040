// The Windows build under Wine killed from Linux at random moments of a token-reset storm: a few
// times here, more with `make crash`. The same checks as the Linux build's crash test.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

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
  const std::uint16_t port = FreePort();
  deployment.WriteConfig("HttpPort = " + std::to_string(port) + "\nmcaddr = " + mc.BaseUrl() +
                         "\nmcsecret = s\nmcapi = acl\nlog_level = 7\n");
  KillRepeatedly(
      deployment, port,
      [&] { return std::make_unique<Process>(Wine(deployment.binary(), {}), WineOptions(deployment.dir())); },
      {.kills = CountFromEnvironment("BRINDLE_CRASH_KILLS_WINE", 3),
       .shortest_wait = 20ms,
       .longest_wait = 400ms,
       .start_timeout = 60s});
}

}  // namespace
}  // namespace brindle::test
