#include <windows.h>

#include <string>

#include "platform/log/logger.h"
#include "platform/svc/service_run_win.h"
#include "platform/svc/service_runner.h"
#include "platform/svc/service_status_win.h"
#include "platform/sys/errors/windows_error.h"
#include "platform/sys/process/process.h"

namespace brindle::platform::svc {
namespace {

// What the service manager's callbacks need while the dispatcher runs. ServiceMain is handed no
// context by the system, so the one dispatch in progress is reachable through `current_`; the
// control handler gets it as its context.
class Dispatch {
 public:
  Dispatch(Program& program, std::string_view name) : program_(program), name_(sys::WideFromUtf8(name)) {
    current_ = this;
  }
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
  ~Dispatch() { current_ = nullptr; }

  // Returns once the service has reported stopped.
  std::expected<void, Error> Run() {
    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
      return std::unexpected(sys::WindowsError(GetLastError(), "StartServiceCtrlDispatcher 失败"));
    }
    return {};
  }

 private:
  // Runs on a thread of the dispatcher's; nothing of the dispatch is touched after the stopped
  // report, since the dispatcher may return and end the dispatch at once.
  static void WINAPI ServiceMain(DWORD, LPWSTR*) {
    Dispatch& self = *current_;
    const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(self.name_.c_str(), &OnControl, &self);
    if (handle == nullptr) {
      // Returning would leave StartServiceCtrlDispatcher waiting for a stopped report for ever.
      EndAfterServiceMainFailure(sys::WindowsError(GetLastError(), "RegisterServiceCtrlHandlerEx 失败"), log::Default(),
                                 [](std::uint32_t exit_status) { sys::EndProcess(static_cast<int>(exit_status)); });
      return;
    }
    ServiceStatusReporter status(handle);
    RunUnderServiceManager(self.program_, self.controls_, status);
  }

  // Runs on the dispatcher's thread and must return at once: the service's thread does the work.
  static DWORD WINAPI OnControl(DWORD control, DWORD, LPVOID, LPVOID context) {
    Dispatch& self = *static_cast<Dispatch*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP: self.controls_.Push(Control::kStop); return NO_ERROR;
      case SERVICE_CONTROL_SHUTDOWN: self.controls_.Push(Control::kShutdown); return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE: self.controls_.Push(Control::kInterrogate); return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  static inline Dispatch* current_ = nullptr;

  Program& program_;
  std::wstring name_;
  ControlQueue controls_;
};

}  // namespace

std::expected<void, Error> RunAsService(Program& program, std::string_view name) {
  Dispatch dispatch(program, name);
  return dispatch.Run();
}

}  // namespace brindle::platform::svc
