#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/deployment.h"
#include "support/process.h"

namespace brindle::test {

// Turns the program's command line into the one that runs it: under Wine or valgrind, below a
// shell, inside a network namespace.
using Launcher = std::function<std::vector<std::string>(std::vector<std::string>)>;

// A launcher that puts `prefix` (valgrind and its options, say) before the program's command line.
Launcher Prefixed(std::vector<std::string> prefix);

// Runs the test's connection attempts where the test reaches the agent: on a thread in the
// agent's network namespace, say.
using Reach = std::function<void(const std::function<void()>& attempts)>;

// How a test starts the agent, and where it looks for the agent's listening socket.
struct AgentStart {
  // The lines of conf/app.conf after "HttpPort = <port>".
  std::string config = {};
  // Whether conf/app.conf holds `config` alone: a configuration that names the port itself
  // (HttpPort = 0 and HTTPAddr) or leaves it to the default.
  bool whole_config = false;
  std::uint16_t port = 0;                   // 0: one that is free now
  std::vector<std::string> arguments = {};  // after the program's path
  Launcher launcher = {};                   // none: the program runs itself
  ProcessOptions process = {};              // an empty working directory is the agent's folder
  std::chrono::milliseconds listen_timeout = std::chrono::seconds(10);  // a hang guard only
  std::string host = "127.0.0.1";                                       // the address the test connects to
};

// The agent's process, started in its folder with the configuration it was given; it ends with
// this object as any Process does.
class RunningAgent : public Process {
 public:
  RunningAgent(const Deployment& deployment, AgentStart start);
  // The program in a folder that is not a deployment (where a package unpacked it).
  RunningAgent(const std::filesystem::path& folder, const std::filesystem::path& program, AgentStart start);

  // Waits until the agent takes connections, at most its start's listen timeout; a failure says
  // whether the process still runs and gives its log and standard error.
  testing::AssertionResult WaitUntilListening(const Reach& reach = {});

  std::uint16_t port() const { return where_.port; }
  // The log at its default place in the agent's folder.
  std::string Log() const;

 private:
  // Where the agent runs and listens.
  struct Place {
    std::filesystem::path folder;
    std::uint16_t port;
    std::chrono::milliseconds listen_timeout;
    std::string host;
  };
  struct Launch {
    std::vector<std::string> argv;
    ProcessOptions options;
    Place where;
  };
  // Picks the port when the start names none, writes the configuration and makes the command line.
  static Launch Prepare(const std::filesystem::path& folder, const std::filesystem::path& program, AgentStart start);
  explicit RunningAgent(Launch launch);

  Place where_;
};

}  // namespace brindle::test
