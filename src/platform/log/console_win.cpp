#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/log/console_output.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace brindle::platform::log {
namespace {

std::wstring Utf16(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

void WriteWide(HANDLE handle, std::string_view utf8) {
  const std::wstring wide = Utf16(utf8);
  DWORD written = 0;
  ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
}

// The console attributes closest to each level's ANSI colour; debug is a blue background.
WORD TagAttributes(Level level, WORD default_attributes) {
  constexpr WORD kBright = FOREGROUND_INTENSITY;
  switch (level) {
    case Level::kEmergency: return kBright | FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
    case Level::kAlert: return kBright | FOREGROUND_GREEN | FOREGROUND_BLUE;
    case Level::kCritical: return kBright | FOREGROUND_RED | FOREGROUND_BLUE;
    case Level::kError: return kBright | FOREGROUND_RED;
    case Level::kWarning: return kBright | FOREGROUND_RED | FOREGROUND_GREEN;
    case Level::kNotice: return kBright | FOREGROUND_GREEN;
    case Level::kInformational: return kBright | FOREGROUND_BLUE;
    case Level::kDebug: break;
  }
  const WORD foreground =
      default_attributes & (FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE);
  return kBright | foreground | BACKGROUND_BLUE;
}

}  // namespace

ConsoleOutput::ConsoleOutput() {
  const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  handle_ = handle;
  DWORD console_mode = 0;
  if (!::GetConsoleMode(handle, &console_mode)) return;  // a pipe or a file
  if (::SetConsoleMode(handle, console_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    mode_ = Mode::kVirtualTerminal;
    return;
  }
  mode_ = Mode::kAttributes;
  CONSOLE_SCREEN_BUFFER_INFO info;
  default_attributes_ = ::GetConsoleScreenBufferInfo(handle, &info)
                            ? info.wAttributes
                            : FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
}

void ConsoleOutput::Write(const ConsoleLine& line) noexcept {
  if (handle_ == nullptr) return;
  const HANDLE handle = static_cast<HANDLE>(handle_);
  try {
    switch (mode_) {
      case Mode::kBytes: {
        // Straight to the handle: the C runtime's text mode would turn LF into CR LF.
        const std::string bytes = ConsoleBytes(line);
        std::fflush(stdout);
        DWORD written = 0;
        ::WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        break;
      }
      case Mode::kVirtualTerminal: WriteWide(handle, ConsoleBytes(line)); break;
      case Mode::kAttributes: {
        const std::string_view tag = StyleOf(line.level).tag;
        WriteWide(handle, line.head);
        ::SetConsoleTextAttribute(handle, TagAttributes(line.level, default_attributes_));
        WriteWide(handle, tag);
        ::SetConsoleTextAttribute(handle, default_attributes_);
        WriteWide(handle, line.tail);
        break;
      }
    }
  } catch (...) {
    // Out of memory: the console copy of this line is dropped.
  }
}

}  // namespace brindle::platform::log
