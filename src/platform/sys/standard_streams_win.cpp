#include "platform/sys/standard_streams.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace brindle::platform::sys {

void UseBinaryStandardStreams() {
  // Text mode would turn every LF into CRLF; a console shows UTF-8 only with its code page set.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace brindle::platform::sys
