// The agent following its machine's addresses, in a network namespace of its own: a veth pair
// whose addresses the test adds and removes while the agent runs against a fake MC on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

// Set in the copy of this program that runs inside the namespace.
constexpr const char* kInsideNamespace = "BRINDLE_TEST_INSIDE_NETNS";

// A pass comes every 10 s, so a change shows within one pass and a few seconds of slack.
constexpr auto kPassWithSlack = 15s;

std::string SystemTool(std::string_view name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = folder + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string(name);
}

// A root user makes the namespace as it is; anyone else maps themselves to root in a user
// namespace first, which also lets them make interfaces in it.
std::vector<std::string> UnshareNetwork(std::vector<std::string> command) {
  command.insert(command.begin(), {SystemTool("unshare"), geteuid() == 0 ? "-n" : "-rn"});
  return command;
}

// CTest reads "[  SKIPPED ]" anywhere in a test's output as a skip; the inner run's own output must
// not make the outer test's failure look like one.
std::string Defused(std::string text) {
  for (std::size_t at = text.find("[  SKIPPED ]"); at != std::string::npos; at = text.find("[  SKIPPED ]", at)) {
    text.replace(at, 12, "[  skipped ]");
  }
  return text;
}

std::vector<std::string> SplitSorted(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
    parts.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  parts.push_back(text.substr(start));
  std::sort(parts.begin(), parts.end());
  return parts;
}

// The form value of an address list as the MC receives it.
std::string FormEscaped(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case ':': escaped += "%3A"; break;
      case '/': escaped += "%2F"; break;
      case ',': escaped += "%2C"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

class AddressWatchInNamespace : public testing::Test {
 protected:
  void Ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {SystemTool("ip")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const Completed done = RunToEnd(argv, {}, 10s);
    ASSERT_EQ(done.status, 0) << "ip " << testing::PrintToString(arguments) << ": " << done.err;
  }

  std::string Log() const { return deployment_.ReadFile("runtime/logs/system.log"); }
  std::string Published() const {
    return deployment_.Exists("runtime/addr") ? deployment_.ReadFile("runtime/addr") : std::string();
  }
  // Whether the file comes to hold these entries (in any order) and a request the MC gets after
  // its first `before` carries them.
  bool Publishes(const std::vector<std::string>& ips, std::size_t before) {
    std::vector<std::string> entries;
    for (const auto& ip : ips) entries.push_back("http://" + ip + ":" + std::to_string(port_));
    std::sort(entries.begin(), entries.end());
    if (!Eventually([&] { return SplitSorted(Published()) == entries; }, kPassWithSlack)) return false;
    const std::string form = "addr=" + FormEscaped(Published()) + "&";
    return Eventually(
        [&] {
          const auto requests = mc_->Requests();
          return std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(std::min(before, requests.size())),
                             requests.end(),
                             [&](const RecordedRequest& request) { return request.body.starts_with(form); });
        },
        5s);
  }

  Deployment deployment_{BRINDLE_BINARY};
  const std::uint16_t port_ = FreePort();
  std::optional<FakeMc> mc_;  // made once loopback is up
  std::optional<RunningAgent> agent_;
};

TEST_F(AddressWatchInNamespace, FileAndMcFollowAnAddressAddedAndRemoved) {
  if (std::getenv(kInsideNamespace) == nullptr) {
    const Completed probe = RunToEnd(UnshareNetwork({SystemTool("true")}), {}, 10s);
    if (probe.status != 0) GTEST_SKIP() << "cannot make a network namespace: " << probe.err;

    const testing::TestInfo& self = *testing::UnitTest::GetInstance()->current_test_info();
    const auto argv = UnshareNetwork({std::filesystem::read_symlink("/proc/self/exe").string(),
                                      std::string("--gtest_filter=") + self.test_suite_name() + "." + self.name()});
    // Its own process group, so that a timeout ends the agent inside too.
    Process inner(argv, {.environment = {{kInsideNamespace, "1"}}, .own_process_group = true});
    const auto status = inner.Wait(50s);
    const std::string output = Defused(inner.Stdout() + inner.Stderr());
    ASSERT_TRUE(status.has_value()) << "the run inside the namespace did not end in time:\n" << output;
    EXPECT_EQ(*status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
    return;
  }

  // Inside: loopback for the fake MC, and a veth pair whose ends carry the addresses. Nothing
  // here reaches outside the namespace.
  Ip({"link", "set", "lo", "up"});
  Ip({"link", "add", "bra0", "type", "veth", "peer", "name", "brb0"});
  Ip({"addr", "add", "10.77.0.2/24", "dev", "bra0"});
  Ip({"link", "set", "bra0", "up"});
  Ip({"link", "set", "brb0", "up"});
  ASSERT_FALSE(HasFatalFailure());

  mc_.emplace();
  mc_->ReplyAlways(FakeMc::AclReply("K", 3600));
  agent_.emplace(deployment_, AgentStart{.config = "mcaddr = " + mc_->BaseUrl() +
                                                   "\nmcsecret = s3cret\nmcapi = acl\nlog_level = 6\n",
                                         .port = port_});
  ASSERT_TRUE(Publishes({"10.77.0.2"}, 0)) << Published() << "\n" << Log();

  std::size_t before = mc_->Requests().size();
  Ip({"addr", "add", "10.77.0.3/24", "dev", "brb0"});
  ASSERT_TRUE(Publishes({"10.77.0.2", "10.77.0.3"}, before)) << Published() << "\n" << Log();
  EXPECT_NE(Log().find("本机地址已变更：http://10.77.0.2:" + std::to_string(port_) + " -> "), std::string::npos)
      << Log();

  before = mc_->Requests().size();
  Ip({"addr", "del", "10.77.0.3/24", "dev", "brb0"});
  ASSERT_TRUE(Publishes({"10.77.0.2"}, before)) << Published() << "\n" << Log();
  // The key lives an hour: every request after the first was made by a change of addresses.
  EXPECT_EQ(mc_->Requests().size(), 3u);
}

}  // namespace
}  // namespace brindle::test
