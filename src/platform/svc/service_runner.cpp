#include "platform/svc/service_runner.h"

#include "platform/log/logger.h"

namespace brindle::platform::svc {

void ControlQueue::Push(Control control) {
  {
    std::lock_guard lock(mutex_);
    controls_.push_back(control);
  }
  arrived_.notify_one();
}

Control ControlQueue::Next() {
  std::unique_lock lock(mutex_);
  arrived_.wait(lock, [this] { return !controls_.empty(); });
  const Control control = controls_.front();
  controls_.pop_front();
  return control;
}

void RunUnderServiceManager(Program& program, ControlQueue& controls, StatusReporter& status) {
  status.StartPending();
  if (!program.Start()) {
    status.Stopped(kStartFailedExitCode);
    return;
  }
  status.Running();
  while (controls.Next() == Control::kInterrogate) status.ReportAgain();
  status.StopPending();
  const bool stopped = program.Stop().has_value();
  program.Finish();
  status.Stopped(stopped ? 0 : kStopFailedExitCode);
}

void EndAfterServiceMainFailure(const Error& error, log::Logger& logger,
                                const std::function<void(std::uint32_t exit_status)>& end_process) {
  log::Log(logger, log::Level::kCritical, "服务无法运行：{}", error.message);
  logger.Flush();
  end_process(kServiceMainFailedExitStatus);
}

}  // namespace brindle::platform::svc
