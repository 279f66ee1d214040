#include "platform/sys/process/process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace brindle::platform::sys {

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(getpid()); }

bool ProcessIsRunning(std::uint32_t process_id) {
  // Ids above pid_t's range, and 0 (which would signal this process group), name no process.
  if (process_id == 0 || process_id > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM;
}

}  // namespace brindle::platform::sys
