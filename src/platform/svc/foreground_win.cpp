#include <windows.h>

#include <atomic>

#include "platform/svc/service_run_win.h"
#include "platform/sys/errors/windows_error.h"

namespace brindle::platform::svc {
namespace {

// The console handler is a plain function called on a system thread, so the event it signals has
// to be reachable without context.
std::atomic<HANDLE> interrupt_event{nullptr};

BOOL WINAPI OnConsoleControl(DWORD control) {
  if (control != CTRL_C_EVENT && control != CTRL_BREAK_EVENT) return FALSE;  // default: end the process
  if (HANDLE event = interrupt_event.load()) SetEvent(event);
  return TRUE;
}

}  // namespace

std::expected<void, Error> RunInForeground(Program& program) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return std::unexpected(sys::WindowsError(GetLastError(), "CreateEvent 失败"));
  interrupt_event.store(event);
  if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
    return std::unexpected(sys::WindowsError(GetLastError(), "SetConsoleCtrlHandler 失败"));
  }
  if (auto started = program.Start(); !started) return started;
  WaitForSingleObject(event, INFINITE);
  return program.Stop();
}

}  // namespace brindle::platform::svc
