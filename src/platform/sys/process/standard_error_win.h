#pragma once

#include <windows.h>

#include <string_view>

namespace brindle::platform::sys {

// How text reaches a handle: a console (GetConsoleMode succeeds on it) takes UTF-16 through
// WriteConsoleW; anything else, a pipe or a file, takes the UTF-8 bytes as they are.
enum class TextRoute { kConsole, kBytes };
TextRoute TextRouteOf(HANDLE handle);

// Writes all of utf8 to handle by its route; false when the handle refused it.
bool WriteText(HANDLE handle, std::string_view utf8);

}  // namespace brindle::platform::sys
