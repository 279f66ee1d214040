#pragma once

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brindle::test {

// A network namespace of the test's own, so that a test can give the machine LAN addresses and
// connect from them without touching the real network. Making one needs root and iproute2.
class NetNamespace {
 public:
  // A namespace with a unique name, loopback up and an interface carrying the given addresses
  // (CIDR, e.g. "10.77.0.1/24", "fd77::1/64"); or why it could not be made. The names that killed
  // test processes left behind are deleted first.
  static std::expected<NetNamespace, std::string> Make(const std::vector<std::string>& addresses);

  NetNamespace(NetNamespace&& other) noexcept;
  NetNamespace& operator=(NetNamespace&&) = delete;
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  ~NetNamespace();  // deletes the namespace (processes still inside keep theirs until they end)

  // The command line that runs argv inside the namespace.
  std::vector<std::string> Inside(std::vector<std::string> argv) const;
  // Runs fn on a new thread that has joined the namespace, so that the sockets fn opens live in it;
  // returns when fn has. A thread that cannot join is a test failure, and fn is not run.
  void RunInside(const std::function<void()>& fn) const;

  const std::string& name() const { return name_; }

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}

  std::string name_;  // empty once moved from
};

// Whether a test whose namespace cannot be made must fail rather than skip: under CI (the variable
// CI set), which runs as root and has to run these tests.
bool NamespacesRequired();

}  // namespace brindle::test
