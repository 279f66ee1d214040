#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/level.h"

namespace brindle::platform::log {

// One log message as captured at the call: the time is the caller's, not the writer's.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kDebug;
  std::string_view file;  // the caller's source file as the compiler named it (static storage)
  std::uint_least32_t line = 0;
  std::string text;
};

// A console line in three parts, so that an output without escape sequences can colour the tag
// by other means.
struct ConsoleLine {
  std::string head;  // time and the blank before the tag
  Level level = Level::kDebug;
  std::string tail;  // source position, message and LF
};

// Local time as "YYYY/MM/DD hh:mm:ss.mmm", milliseconds truncated.
std::string FormatTime(std::chrono::system_clock::time_point time);

// The last component of a source path, with either kind of separator.
std::string_view BaseFileName(std::string_view path);

// "time  [E] [file:line]  text\n"; the position only when `with_position`.
std::string FormatFileLine(const Record& record, bool with_position);

ConsoleLine FormatConsoleLine(const Record& record, bool with_position);

// The console line as bytes with ANSI colour sequences around the tag.
std::string ConsoleBytes(const ConsoleLine& line);

}  // namespace brindle::platform::log
