#include "platform/sys/files/file.h"

namespace brindle::platform::sys {

FileTail WholeLinesOf(std::string window, bool starts_file) {
  if (starts_file) return {.text = std::move(window), .cut = false};
  // window[0] lies before the last max_bytes; the first line start after it begins the tail.
  const auto newline = window.find('\n');
  if (newline == std::string::npos) return {.text = {}, .cut = true};
  window.erase(0, newline + 1);
  return {.text = std::move(window), .cut = true};
}

}  // namespace brindle::platform::sys
