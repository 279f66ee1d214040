#include "platform/sys/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

namespace brindle::platform::sys {
namespace {

// How many descriptors numbered below `numbers` the process has open, as /proc/self/fd lists them
// (leaving out the one the listing itself uses); nothing when there is no such listing.
std::optional<rlim_t> CountOpenBelow(rlim_t numbers) {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return std::nullopt;
  const int own = dirfd(listing);
  rlim_t open = 0;
  while (const dirent* entry = readdir(listing)) {
    int descriptor = -1;
    const char* name = entry->d_name;
    const auto [end, error] = std::from_chars(name, name + std::strlen(name), descriptor);
    if (error == std::errc() && *end == '\0' && descriptor != own && static_cast<rlim_t>(descriptor) < numbers) ++open;
  }
  closedir(listing);
  return open;
}

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Best effort: refused, the agent runs on with the limit it was given.
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<std::size_t> AvailableDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The limit bounds the numbers a new descriptor may take, so one open above it takes no room.
  const rlim_t numbers = limit.rlim_cur;
  std::optional<rlim_t> open = CountOpenBelow(numbers);
  if (!open) {
    // Without /proc (or without a descriptor left to read it) each number is asked in turn.
    open = 0;
    for (rlim_t descriptor = 0; descriptor < numbers; ++descriptor) {
      if (fcntl(static_cast<int>(descriptor), F_GETFD) != -1) ++*open;
    }
  }
  return static_cast<std::size_t>(numbers > *open ? numbers - *open : 0);
}

}  // namespace brindle::platform::sys
