#include <algorithm>

#include "platform/log/log_file.h"

namespace brindle::platform::log {

void CountChunk(FileContent& content, std::string_view chunk) {
  content.bytes += chunk.size();
  content.lines += static_cast<std::uint64_t>(std::ranges::count(chunk, '\n'));
  const auto last_line_feed = chunk.rfind('\n');
  content.unfinished = last_line_feed == std::string_view::npos ? content.unfinished + chunk.size()
                                                                 : chunk.size() - last_line_feed - 1;
}

}  // namespace brindle::platform::log
