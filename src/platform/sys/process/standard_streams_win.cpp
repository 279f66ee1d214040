#include "platform/sys/process/process.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace brindle::platform::sys {
namespace {

// The console belongs to the whole process (and to the shell that started it), so what it was
// like before the program changed it is kept process-wide, set once at start-up.
struct SavedConsole {
  UINT output_code_page = 0;  // 0: not changed, nothing to give back
  HANDLE output = nullptr;
  DWORD output_mode = 0;
  bool have_mode = false;
};
SavedConsole saved;

}  // namespace

void UseBinaryStandardStreams() {
  // Text mode would turn every LF into CRLF; a console shows UTF-8 only with its code page set.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (saved.output_code_page == 0) {
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (output != nullptr && output != INVALID_HANDLE_VALUE && ::GetConsoleMode(output, &mode)) {
      saved.output = output;
      saved.output_mode = mode;
      saved.have_mode = true;
    }
    saved.output_code_page = ::GetConsoleOutputCP();
    std::atexit([] { RestoreConsole(); });
  }
  ::SetConsoleOutputCP(CP_UTF8);
}

void RestoreConsole() noexcept {
  if (saved.output_code_page != 0) ::SetConsoleOutputCP(saved.output_code_page);
  if (saved.have_mode) ::SetConsoleMode(saved.output, saved.output_mode);
}

}  // namespace brindle::platform::sys
