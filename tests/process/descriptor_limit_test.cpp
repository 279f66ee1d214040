// The agent at its descriptor limit: idle and half-sent connections give way to new clients.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/deployment.h"
#include "support/http_wire.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

constexpr int kDescriptorLimit = 64;
constexpr int kHalfSentRequests = 150;  // well over what the limit lets the agent hold
constexpr std::string_view kHalfSentRequest = "GET /index/acl HTTP/1.1\r\nHost: x\r\n";  // no blank line yet

TEST(DescriptorLimit, ANewClientIsAnsweredByClosingTheLongestIdleConnection) {
  Deployment deployment(BRINDLE_BINARY);
  const std::uint16_t port = FreePort();
  deployment.WriteConfig("HttpPort = " + std::to_string(port) + "\n");
  // Soft and hard limit both, so that the agent cannot raise its own.
  const std::string limit = "--nofile=" + std::to_string(kDescriptorLimit) + ":" + std::to_string(kDescriptorLimit);
  Process agent({"prlimit", limit, "--", deployment.binary().string()},
                ProcessOptions{.working_directory = deployment.dir().string()});
  ASSERT_TRUE(WaitForListening(port, 10s)) << deployment.ReadFile("runtime/logs/system.log") << agent.Stderr();

  std::vector<std::unique_ptr<WireClient>> half_sent;
  for (int i = 0; i < kHalfSentRequests; ++i) {
    auto client = std::make_unique<WireClient>(port);
    ASSERT_TRUE(client->connected()) << i;
    ASSERT_TRUE(client->Send(kHalfSentRequest)) << i;
    half_sent.push_back(std::move(client));
  }

  const auto started = std::chrono::steady_clock::now();
  const auto fresh = Fetch(port, "GET", "/index/acl");
  ASSERT_TRUE(fresh.has_value()) << deployment.ReadFile("runtime/logs/system.log");
  EXPECT_EQ(fresh->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // The oldest connections made room; the newest are still open and finish their requests.
  EXPECT_TRUE(half_sent.front()->ClosedByPeer(2s));
  for (int i = kHalfSentRequests - 5; i < kHalfSentRequests; ++i) {
    ASSERT_TRUE(half_sent[static_cast<std::size_t>(i)]->Send("\r\n")) << i;
    const auto answer = half_sent[static_cast<std::size_t>(i)]->Read();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->status, 200) << i;
  }
  EXPECT_FALSE(agent.Wait(0ms).has_value()) << "the agent ended";
}

}  // namespace
}  // namespace brindle::test
