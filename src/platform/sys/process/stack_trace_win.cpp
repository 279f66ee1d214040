#include "platform/sys/process/process.h"

#include <windows.h>
// dbghelp.h needs windows.h first.
#include <dbghelp.h>

#include <fmt/format.h>

#include <mutex>

namespace brindle::platform::sys {

std::string CurrentStackTrace(std::size_t max_bytes) {
  void* frames[128];
  const USHORT count = CaptureStackBackTrace(0, 128, frames, nullptr);

  // DbgHelp is single-threaded; the symbol handler is set up once for the process.
  static std::mutex dbghelp_mutex;
  std::lock_guard lock(dbghelp_mutex);
  static const bool symbols_ready = SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;

  alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 256];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
  std::string trace;
  for (USHORT i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<DWORD64>(frames[i]);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 displacement = 0;
    if (symbols_ready && SymFromAddr(GetCurrentProcess(), address, &displacement, symbol)) {
      trace += fmt::format("{:#018x} {}+{:#x}\n", address, symbol->Name, displacement);
    } else {
      trace += fmt::format("{:#018x}\n", address);
    }
  }
  if (trace.size() > max_bytes) trace.resize(max_bytes);
  return trace;
}

}  // namespace brindle::platform::sys
