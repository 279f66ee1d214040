#include "platform/sys/process/standard_error.h"

#include <unistd.h>

#include <cerrno>

namespace brindle::platform::sys {

void WriteStandardError(std::string_view utf8) noexcept {
  while (!utf8.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, utf8.data(), utf8.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    utf8.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace brindle::platform::sys
