#include "platform/sys/process/process.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace brindle::platform::sys {

std::string CurrentStackTrace(std::size_t max_bytes) {
  void* frames[128];
  const int count = backtrace(frames, 128);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  std::string trace;
  for (int i = 0; i < count && symbols; ++i) {
    trace += symbols.get()[i];
    trace += '\n';
  }
  if (trace.size() > max_bytes) trace.resize(max_bytes);
  return trace;
}

}  // namespace brindle::platform::sys
