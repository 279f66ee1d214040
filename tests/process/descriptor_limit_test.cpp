// The agent at its descriptor limit: idle and half-sent connections give way to new clients.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/deployment.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

constexpr int kDescriptorLimit = 64;
constexpr int kHalfSentRequests = 150;  // well over what the limit lets the agent hold
constexpr std::string_view kHalfSentRequest = "GET /index/acl HTTP/1.1\r\nHost: x\r\n";  // no blank line yet
// What the agent keeps free at least while it holds all the clients it can: its log, its calls to
// the MC, the files it serves and the sanitizers' probes need descriptors of their own meanwhile.
constexpr int kSpareDescriptors = 8;
constexpr int kInheritedDescriptors = 5;

// Descriptors left open for a child to inherit, as a careless parent (a shell, a CI runner) leaves
// them; closed again once the child is started.
class InheritedDescriptors {
 public:
  explicit InheritedDescriptors(int count) {
    for (int i = 0; i < count; ++i) descriptors_.push_back(open("/dev/null", O_RDONLY));  // no O_CLOEXEC
  }
  InheritedDescriptors(const InheritedDescriptors&) = delete;
  InheritedDescriptors& operator=(const InheritedDescriptors&) = delete;
  ~InheritedDescriptors() {
    for (const int descriptor : descriptors_) close(descriptor);
  }

 private:
  std::vector<int> descriptors_;
};

// How many more descriptors the process could open under the limit, from what /proc lists.
int FreeDescriptors(pid_t pid) {
  int open_below_limit = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string name = entry.path().filename().string();
    int descriptor = -1;
    std::from_chars(name.data(), name.data() + name.size(), descriptor);
    if (descriptor >= 0 && descriptor < kDescriptorLimit) ++open_below_limit;
  }
  return kDescriptorLimit - open_below_limit;
}

// The agent under a limit it cannot raise, given `inherited` descriptors by its parent, then sent
// far more half-sent requests than the limit lets it hold.
class DescriptorLimit : public testing::Test {
 protected:
  void StartAgent(int inherited) {
    // Soft and hard limit both, so that the agent cannot raise its own.
    const std::string limit = "--nofile=" + std::to_string(kDescriptorLimit) + ":" + std::to_string(kDescriptorLimit);
    const InheritedDescriptors left_open(inherited);
    agent_.emplace(deployment_, AgentStart{.port = port_, .launcher = Prefixed({"prlimit", limit, "--"})});
  }

  void SendHalfRequests() {
    ASSERT_TRUE(agent_->WaitUntilListening());
    for (int i = 0; i < kHalfSentRequests; ++i) {
      auto client = std::make_unique<WireClient>(port_);
      ASSERT_TRUE(client->connected()) << i << "\n" << Diagnostics();
      ASSERT_TRUE(client->Send(kHalfSentRequest)) << i;
      half_sent_.push_back(std::move(client));
    }
  }

  std::string Diagnostics() const { return deployment_.ReadFile("runtime/logs/system.log") + agent_->Stderr(); }

  Deployment deployment_{BRINDLE_BINARY};
  const std::uint16_t port_ = FreePort();
  std::optional<RunningAgent> agent_;
  std::vector<std::unique_ptr<WireClient>> half_sent_;
};

TEST_F(DescriptorLimit, ANewClientIsAnsweredByClosingTheLongestIdleConnection) {
  StartAgent(/*inherited=*/0);
  ASSERT_NO_FATAL_FAILURE(SendHalfRequests());

  const auto started = std::chrono::steady_clock::now();
  const auto fresh = Fetch(port_, "GET", "/index/acl");
  ASSERT_TRUE(fresh.has_value()) << Diagnostics();
  EXPECT_EQ(fresh->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // The oldest connections made room; the newest are still open and finish their requests.
  EXPECT_TRUE(half_sent_.front()->ClosedByPeer(2s));
  for (int i = kHalfSentRequests - 5; i < kHalfSentRequests; ++i) {
    ASSERT_TRUE(half_sent_[static_cast<std::size_t>(i)]->Send("\r\n")) << i;
    const auto answer = half_sent_[static_cast<std::size_t>(i)]->Read();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->status, 200) << i;
  }
  EXPECT_FALSE(agent_->Wait(0ms).has_value()) << "the agent ended";
}

// The agent holds clients only up to what leaves it a reserve, whatever its parent left open:
// taking the last descriptor for a client leaves none for anything else it must open meanwhile.
TEST_F(DescriptorLimit, AnAgentHoldingAllTheClientsItCanKeepsDescriptorsForItsOtherWork) {
  StartAgent(kInheritedDescriptors);
  ASSERT_NO_FATAL_FAILURE(SendHalfRequests());
  const auto fresh = Fetch(port_, "GET", "/index/acl");
  ASSERT_TRUE(fresh.has_value()) << Diagnostics();
  EXPECT_EQ(fresh->status, 200);

  // Every client is taken by now; room is made for the last of them on another thread.
  int free_descriptors = 0;
  EXPECT_TRUE(Eventually([&] { return (free_descriptors = FreeDescriptors(agent_->pid())) >= kSpareDescriptors; }, 5s))
      << free_descriptors << " descriptors free";
  ASSERT_TRUE(half_sent_.back()->Send("\r\n"));
  const auto newest = half_sent_.back()->Read();
  ASSERT_TRUE(newest.has_value()) << Diagnostics();
  EXPECT_EQ(newest->status, 200);
  EXPECT_FALSE(agent_->Wait(0ms).has_value()) << "the agent ended";
}

}  // namespace
}  // namespace brindle::test
