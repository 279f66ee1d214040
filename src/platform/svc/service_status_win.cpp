#include "platform/svc/service_status_win.h"

#include "platform/log/logger.h"
#include "platform/sys/errors/windows_error.h"

namespace brindle::platform::svc {
namespace {

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING: return "正在启动";
    case SERVICE_RUNNING: return "正在运行";
    case SERVICE_STOP_PENDING: return "正在停止";
    case SERVICE_STOPPED: return "已停止";
    default: return "未知";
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
    log::Error("无法向服务管理器报告状态“{}”（SetServiceStatus 失败）：{}", StateName(status_.dwCurrentState),
               sys::WindowsErrorMessage(code));
  }
}

}  // namespace brindle::platform::svc
