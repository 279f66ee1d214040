#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/error.h"
#include "platform/svc/service.h"

namespace brindle::platform::log {
class Logger;
}

namespace brindle::platform::svc {

// The controls the service acts on; the service manager's others are refused where they arrive.
enum class Control { kStop, kShutdown, kInterrogate };

// Carries controls from the service manager's handler thread to the service's own thread.
class ControlQueue {
 public:
  void Push(Control control);
  Control Next();  // waits for the next control

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Control> controls_;
};

// What the service tells the service manager about itself. One implementation owns the system
// call; the run below only says which state it is in.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual void StartPending() = 0;
  virtual void Running() = 0;  // accepting stop and shutdown
  virtual void StopPending() = 0;
  virtual void Stopped(std::uint32_t service_exit_code) = 0;  // 0 for a clean stop
  virtual void ReportAgain() = 0;                              // the last state, for an interrogation
};

constexpr std::uint32_t kStartFailedExitCode = 1;
constexpr std::uint32_t kStopFailedExitCode = 2;
// The process's exit status when the service's main routine fails before it can report a state.
constexpr std::uint32_t kServiceMainFailedExitStatus = 1;

// The service's life under the service manager: start the program, report running, wait for a
// stop or shutdown, report stop-pending, stop the program and let it finish, report stopped.
void RunUnderServiceManager(Program& program, ControlQueue& controls, StatusReporter& status);

// What the service's main routine does when it cannot talk to the service manager at all (no
// control handler): it cannot report stopped, so the dispatcher would wait for ever; the failure
// is logged at critical level and written out, then `end_process` ends the process with
// kServiceMainFailedExitStatus.
void EndAfterServiceMainFailure(const Error& error, log::Logger& logger,
                                const std::function<void(std::uint32_t exit_status)>& end_process);

}  // namespace brindle::platform::svc
