#include "support/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

// The LAN interface: one end of a veth pair, both ends in the namespace and up. The dummy driver
// would do as well but is a module that containers often lack; veth is wherever containers are.
constexpr std::string_view kLanInterface = "lan0";
constexpr std::string_view kLanPeer = "lan1";

std::string SystemTool(std::string_view name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = folder + std::string(name);
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string(name);
}

// Runs `ip arguments...`; an error names the command and what ip said.
std::expected<void, std::string> Ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {SystemTool("ip")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string command = "ip";
  for (const auto& argument : arguments) command += " " + argument;
  try {
    const Completed done = RunToEnd(argv, {}, 10s);
    if (done.status != 0)
      return std::unexpected(command + " failed (" + std::to_string(done.status) + "): " + done.err);
  } catch (const std::runtime_error& error) {  // no ip at all
    return std::unexpected(command + ": " + error.what());
  }
  return {};
}

constexpr std::string_view kNamePrefix = "brindle-test-";

std::string UniqueName() {
  static std::atomic<int> counter{0};
  return std::string(kNamePrefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The test process that made the namespace of that name, or 0 when the name is none of ours.
pid_t MakerOf(std::string_view name) {
  if (!name.starts_with(kNamePrefix)) return 0;
  name.remove_prefix(kNamePrefix.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos) return 0;
  pid_t pid = 0;
  const auto digits = name.substr(0, dash);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  return error == std::errc() && end == digits.data() + digits.size() ? pid : 0;
}

// A test that was killed (a CTest timeout, say) could not delete its namespaces: their names go
// once the process that made them is gone. What it started in them is left alone, as this
// process did not start it.
void DeleteLeftovers() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", error)) {
    const std::string name = entry.path().filename().string();
    const pid_t maker = MakerOf(name);
    if (maker <= 0 || maker == getpid() || kill(maker, 0) == 0 || errno != ESRCH) continue;
    [[maybe_unused]] const auto deleted = Ip({"netns", "delete", name});
  }
}

}  // namespace

std::expected<NetNamespace, std::string> NetNamespace::Make(const std::vector<std::string>& addresses) {
  DeleteLeftovers();
  std::string name = UniqueName();
  if (auto added = Ip({"netns", "add", name}); !added) return std::unexpected(added.error());
  NetNamespace made(name);  // from here on deleted again if a later step fails
  const std::string lan(kLanInterface);
  std::vector<std::vector<std::string>> steps = {
      {"-n", name, "link", "set", "lo", "up"},
      {"-n", name, "link", "add", lan, "type", "veth", "peer", "name", std::string(kLanPeer)},
      // No IPv6 link-local addresses: they would appear a second or two after the link is up, and
      // a browser that sees the network change then breaks off the requests it has in flight.
      {"-n", name, "link", "set", lan, "addrgenmode", "none"},
      {"-n", name, "link", "set", std::string(kLanPeer), "addrgenmode", "none"},
  };
  for (const auto& address : addresses) {
    std::vector<std::string> step = {"-n", name, "addr", "add", address, "dev", lan};
    // An IPv6 address is usable at once only without duplicate address detection.
    if (address.find(':') != std::string::npos) step.push_back("nodad");
    steps.push_back(std::move(step));
  }
  steps.push_back({"-n", name, "link", "set", lan, "up"});
  steps.push_back({"-n", name, "link", "set", std::string(kLanPeer), "up"});
  for (const auto& step : steps) {
    if (auto done = Ip(step); !done) return std::unexpected(done.error());
  }
  return made;
}

NetNamespace::NetNamespace(NetNamespace&& other) noexcept : name_(std::exchange(other.name_, {})) {}

NetNamespace::~NetNamespace() {
  if (name_.empty()) return;
  if (auto deleted = Ip({"netns", "delete", name_}); !deleted) ADD_FAILURE() << deleted.error();
}

std::vector<std::string> NetNamespace::Inside(std::vector<std::string> argv) const {
  argv.insert(argv.begin(), {SystemTool("ip"), "netns", "exec", name_});
  return argv;
}

void NetNamespace::RunInside(const std::function<void()>& fn) const {
  const std::string path = "/run/netns/" + name_;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return;
  }
  // Only this thread changes namespace; the test's other threads and sockets stay where they are.
  std::thread inside([&] {
    if (setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot join " << name_ << ": " << std::strerror(errno);
      return;
    }
    fn();
  });
  inside.join();
  close(fd);
}

bool NamespacesRequired() { return std::getenv("CI") != nullptr; }

}  // namespace brindle::test
