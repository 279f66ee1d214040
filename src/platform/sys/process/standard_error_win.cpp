#include "platform/sys/process/standard_error_win.h"

#include <algorithm>
#include <string>

#include "platform/sys/errors/windows_error.h"
#include "platform/sys/process/standard_error.h"

namespace brindle::platform::sys {
namespace {

// Older consoles refuse one WriteConsoleW of more than about 64 KB: the text goes in pieces.
constexpr std::size_t kConsolePiece = 8192;

bool WriteConsoleText(HANDLE handle, std::wstring_view wide) {
  while (!wide.empty()) {
    std::size_t piece = std::min(wide.size(), kConsolePiece);
    // A surrogate pair stays in one piece.
    if (piece < wide.size() && IS_HIGH_SURROGATE(wide[piece - 1])) --piece;
    DWORD written = 0;
    if (!::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(piece), &written, nullptr) || written == 0) {
      return false;
    }
    wide.remove_prefix(written);
  }
  return true;
}

bool WriteBytes(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    if (!::WriteFile(handle, bytes.data(), piece, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

TextRoute TextRouteOf(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) ? TextRoute::kConsole : TextRoute::kBytes;
}

bool WriteText(HANDLE handle, std::string_view utf8) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  if (TextRouteOf(handle) == TextRoute::kConsole) return WriteConsoleText(handle, WideFromUtf8(utf8));
  return WriteBytes(handle, utf8);
}

void WriteStandardError(std::string_view utf8) noexcept {
  try {
    (void)WriteText(::GetStdHandle(STD_ERROR_HANDLE), utf8);
  } catch (...) {
    // Out of memory while converting: the text is lost, as nothing else can say it.
  }
}

}  // namespace brindle::platform::sys
