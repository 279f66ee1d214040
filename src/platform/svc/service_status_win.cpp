#include "platform/svc/service_status_win.h"

namespace brindle::platform::svc {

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
  SetServiceStatus(handle_, &status_);
}

void ServiceStatusReporter::ReportAgain() { SetServiceStatus(handle_, &status_); }

}  // namespace brindle::platform::svc
