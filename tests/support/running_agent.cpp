#include "support/running_agent.h"

#include <chrono>
#include <optional>
#include <utility>

#include "platform/sys/files/file.h"
#include "support/http_wire.h"

namespace brindle::test {

namespace fs = std::filesystem;

Launcher Prefixed(std::vector<std::string> prefix) {
  return [prefix = std::move(prefix)](std::vector<std::string> argv) {
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    return argv;
  };
}

RunningAgent::RunningAgent(const Deployment& deployment, AgentStart start)
    : RunningAgent(deployment.dir(), deployment.binary(), std::move(start)) {}

RunningAgent::RunningAgent(const fs::path& folder, const fs::path& program, AgentStart start)
    : RunningAgent(Prepare(folder, program, std::move(start))) {}

RunningAgent::RunningAgent(Launch launch) : Process(launch.argv, launch.options), where_(std::move(launch.where)) {}

RunningAgent::Launch RunningAgent::Prepare(const fs::path& folder, const fs::path& program, AgentStart start) {
  const std::uint16_t port = start.port != 0 ? start.port : FreePort();
  WriteTextFile(folder / "conf" / "app.conf",
                start.whole_config ? start.config : "HttpPort = " + std::to_string(port) + "\n" + start.config);
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), start.arguments.begin(), start.arguments.end());
  if (start.launcher) argv = start.launcher(std::move(argv));
  if (start.process.working_directory.empty()) start.process.working_directory = folder.string();
  return {
      .argv = std::move(argv),
      .options = std::move(start.process),
      .where = {.folder = folder, .port = port, .listen_timeout = start.listen_timeout, .host = std::move(start.host)}};
}

testing::AssertionResult RunningAgent::WaitUntilListening(const Reach& reach) {
  bool listening = false;
  const auto attempts = [&] { listening = WaitForListening(where_.port, where_.listen_timeout, where_.host); };
  if (reach) {
    reach(attempts);
  } else {
    attempts();
  }
  if (listening) return testing::AssertionSuccess();
  const std::optional<int> status = Wait(std::chrono::milliseconds(0));
  const std::string how_it_stands = status ? "ended with status " + std::to_string(*status) : "still runs";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(where_.listen_timeout).count();
  return testing::AssertionFailure() << "the agent did not listen on " << where_.host << ":" << where_.port
                                     << " within " << seconds << " s and " << how_it_stands << "; its log:\n"
                                     << Log() << "\nits standard error:\n"
                                     << Stderr();
}

std::string RunningAgent::Log() const {
  return platform::sys::ReadFile((where_.folder / "runtime" / "logs" / "system.log").string()).value_or("");
}

}  // namespace brindle::test
