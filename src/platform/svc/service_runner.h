#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/svc/service.h"

namespace brindle::platform::svc {

// The controls the service acts on; the service manager's others are refused where they arrive.
enum class Control { Stop, Shutdown, Interrogate };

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

// The service's life under the service manager: start the program, report running, wait for a
// stop or shutdown, stop the program, report stopped.
void RunUnderServiceManager(Program& program, ControlQueue& controls, StatusReporter& status);

}  // namespace brindle::platform::svc
