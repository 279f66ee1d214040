// The agent killed with SIGKILL at random moments, hundreds of times with `make crash` and a few
// times here: during a storm of token resets and logged requests, and during the log's rotation
// at midnight. After every kill the token is intact, the next start removes what the killed run
// left behind and starts with that token, and every log file holds whole lines only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/crash_checks.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"

namespace brindle::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CrashConsistency : public testing::Test {
 protected:
  void KillRepeatedly(int kills, std::chrono::milliseconds shortest_wait, std::chrono::milliseconds longest_wait,
                      ProcessOptions options = {}) {
    test::KillRepeatedly(deployment_,
                         {.config = "mcaddr = " + mc_.BaseUrl() + "\nmcsecret = s\nmcapi = acl\nlog_level = 7\n",
                          .process = std::move(options),
                          .listen_timeout = 20s},
                         {.kills = kills, .shortest_wait = shortest_wait, .longest_wait = longest_wait});
  }

  std::filesystem::path logs() const { return deployment_.dir() / "runtime" / "logs"; }

  Deployment deployment_{BRINDLE_BINARY};
  FakeMc mc_;
};

TEST_F(CrashConsistency, KillsDuringTokenResetsLoseNothingAndLeaveNothing) {
  KillRepeatedly(CountFromEnvironment("BRINDLE_CRASH_KILLS", 12), 5ms, 150ms);
}

#ifdef BRINDLE_LIBFAKETIME
// Every run starts a second before midnight (libfaketime), so the log rotates about a second
// after the start; the kills fall around that moment.
TEST_F(CrashConsistency, KillsDuringTheLogRotationLeaveWholeLines) {
  KillRepeatedly(CountFromEnvironment("BRINDLE_CRASH_KILLS", 12) / 2 + 1, 700ms, 1300ms,
                 {.environment = {{"LD_PRELOAD", BRINDLE_LIBFAKETIME},
                                  {"FAKETIME", "@2026-12-15 23:59:59"},
                                  {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                  {"FAKETIME_NO_CACHE", "1"},
                                  {"TZ", "UTC"}}});
  int rotated = 0;
  for (const auto& entry : fs::directory_iterator(logs())) rotated += entry.path().filename() != "system.log";
  EXPECT_GT(rotated, 0) << "the log rotated during the runs";
}
#endif

}  // namespace
}  // namespace brindle::test
