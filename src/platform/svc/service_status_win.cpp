#include "platform/svc/service_status_win.h"

#include "platform/log/logger.h"
#include "platform/sys/errors/windows_error.h"

namespace brindle::platform::svc {
namespace {

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING: return "start-pending";
    case SERVICE_RUNNING: return "running";
    case SERVICE_STOP_PENDING: return "stop-pending";
    case SERVICE_STOPPED: return "stopped";
    default: return "unknown";
  }
}

}  // namespace

void ServiceStatusReporter::Report(DWORD state, DWORD accepted_controls, DWORD service_exit_code) {
  status_ = SERVICE_STATUS{
      .dwServiceType = SERVICE_WIN32_OWN_PROCESS,
      .dwCurrentState = state,
      .dwControlsAccepted = accepted_controls,
      .dwWin32ExitCode = service_exit_code == 0 ? NO_ERROR : static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR),
      .dwServiceSpecificExitCode = service_exit_code,
      .dwCheckPoint = 0,
      .dwWaitHint = 0,
  };
  Send();
}

void ServiceStatusReporter::ReportAgain() { Send(); }

// The service goes on whatever the manager made of the report: there is no one else to tell.
void ServiceStatusReporter::Send() {
  if (!SetServiceStatus(handle_, &status_)) {
    const DWORD code = GetLastError();
    log::Error("SetServiceStatus({}): {}", StateName(status_.dwCurrentState), sys::WindowsErrorMessage(code));
  }
}

}  // namespace brindle::platform::svc
