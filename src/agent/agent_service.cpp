#include "agent/agent_service.h"

#include <chrono>
#include <thread>

#include "agent/start_up.h"
#include "platform/log/fault.h"
#include "platform/log/logger.h"

namespace brindle::agent {
namespace {

namespace log = platform::log;

constexpr auto kStopLineGrace = std::chrono::seconds(5);

}  // namespace

std::expected<void, platform::Error> AgentService::Start() {
  std::thread([this] { RunUntilStopped(); }).detach();
  return {};
}

std::expected<void, platform::Error> AgentService::Stop() {
  stop_requested_.Set();
  return {};
}

void AgentService::Finish() {
  if (stop_requested_.IsSet()) run_ended_.WaitFor(kStopLineGrace);
  log::Default().Flush();
}

void AgentService::RunUntilStopped() {
  try {
    std::thread([this] { RunStartUpTask(); }).detach();
    stop_requested_.Wait();
    log::Warning("stop...");
  } catch (...) {
    log::LogCurrentFault(log::Level::kWarning);
  }
  run_ended_.Set();
}

// A fault in the start-up sequence or the web server ends this task only; the agent still waits
// for the stop event, so it stays under the service manager's control.
void AgentService::RunStartUpTask() noexcept {
  try {
    RunStartUpSequence(settings_, routes_, refresher_);
  } catch (...) {
    log::LogCurrentFault(log::Level::kCritical, "启动过程出错");
  }
}

}  // namespace brindle::agent
