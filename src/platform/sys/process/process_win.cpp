#include "platform/sys/process/process.h"

#include <windows.h>

namespace brindle::platform::sys {

std::uint32_t CurrentProcessId() { return GetCurrentProcessId(); }

bool ProcessIsRunning(std::uint32_t process_id) {
  if (process_id == 0) return false;
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, process_id);
  if (process == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process stays openable while someone holds a handle to it.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
}

}  // namespace brindle::platform::sys
