#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser/chromium.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {

// The agent in a fresh deployment on a free port, with a fake MC at hand, for pages that
// Chromium loads from it.
class AgentFixture : public testing::Test {
 protected:
  void Start(std::string_view extra_config = "") {
    agent_.emplace(deployment_, AgentStart{.config = std::string(extra_config), .port = port_});
    ASSERT_TRUE(agent_->WaitUntilListening());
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
  std::optional<RunningAgent> agent_;
};

}  // namespace brindle::test
