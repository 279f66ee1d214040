#pragma once

#include <windows.h>

#include "platform/svc/service_runner.h"

namespace brindle::platform::svc {

// The one place that calls SetServiceStatus. Every report names a service of its own process and
// carries neither check point nor wait hint; only a running service accepts stop and shutdown.
// It is used from the service's own thread only, so it needs no lock.
class ServiceStatusReporter final : public StatusReporter {
 public:
  explicit ServiceStatusReporter(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  void StartPending() override { Report(SERVICE_START_PENDING, 0, 0); }
  void Running() override { Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0); }
  void StopPending() override { Report(SERVICE_STOP_PENDING, 0, 0); }
  void Stopped(std::uint32_t service_exit_code) override { Report(SERVICE_STOPPED, 0, service_exit_code); }
  void ReportAgain() override;

 private:
  void Report(DWORD state, DWORD accepted_controls, DWORD service_exit_code);
  void Send();  // logs a failure

  SERVICE_STATUS_HANDLE handle_;
  SERVICE_STATUS status_{};
};

}  // namespace brindle::platform::svc
