#include "platform/sys/process/process.h"

#include <sys/resource.h>

namespace brindle::platform::sys {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Best effort: refused, the agent runs on with the limit it was given.
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace brindle::platform::sys
