#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/chromium.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"

namespace brindle::test {

// The agent in a fresh deployment on a free port, with a fake MC at hand, for pages that
// Chromium loads from it.
class AgentFixture : public testing::Test {
 protected:
  void Start(std::string_view extra_config = "") {
    deployment_.WriteConfig("HttpPort = " + std::to_string(port_) + "\n" + std::string(extra_config));
    agent_.emplace(std::vector<std::string>{deployment_.binary().string()},
                   ProcessOptions{.working_directory = deployment_.dir().string()});
    ASSERT_TRUE(WaitForListening(port_, std::chrono::seconds(10))) << Log();
  }

  // Starts the agent against the fake MC handing out the key, and waits until /acl.js carries it.
  void StartWithKey(std::string key, std::string_view extra_config = "") {
    mc_.ReplyAlways(FakeMc::AclReply(std::move(key), 3600));
    Start("mcaddr = " + mc_.BaseUrl() + "\nmcsecret = s\nmcapi = acl\n" + std::string(extra_config));
    ASSERT_TRUE(Eventually(
        [&] {
          const auto script = Fetch(port_, "GET", "/acl.js");
          return script && !script->body.empty();
        },
        std::chrono::seconds(10)))
        << Log();
  }

  std::string AgentUrl(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::string Log() const { return deployment_.ReadFile("runtime/logs/system.log"); }

  Deployment deployment_{BRINDLE_BINARY};
  std::uint16_t port_ = FreePort();
  FakeMc mc_;
  std::optional<Process> agent_;
};

}  // namespace brindle::test
