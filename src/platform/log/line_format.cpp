#include "platform/log/line_format.h"

#include <fmt/format.h>

#include "platform/sys/time/local_time.h"

namespace brindle::platform::log {
namespace {

// " [file:line]  text\n" or "  text\n": everything after the tag, shared by both kinds of line.
std::string Tail(const Record& record, bool with_position) {
  std::string tail;
  tail.reserve(record.text.size() + (with_position ? 32 : 3));
  if (with_position) {
    fmt::format_to(std::back_inserter(tail), " [{}:{}]", BaseFileName(record.file), record.line);
  }
  tail += "  ";
  tail += record.text;
  tail += '\n';
  return tail;
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time - seconds).count();
  const std::tm local = sys::LocalTime(seconds);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     millis);
}

std::string_view BaseFileName(std::string_view path) {
  const auto separator = path.find_last_of("/\\");
  return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

std::string FormatFileLine(const Record& record, bool with_position) {
  std::string line = FormatTime(record.time);
  line += "  ";
  line += StyleOf(record.level).tag;
  line += Tail(record, with_position);
  return line;
}

ConsoleLine FormatConsoleLine(const Record& record, bool with_position) {
  return ConsoleLine{FormatTime(record.time) + " ", record.level, Tail(record, with_position)};
}

std::string ConsoleBytes(const ConsoleLine& line) {
  const LevelStyle& style = StyleOf(line.level);
  return fmt::format("{}\x1b[{}m{}\x1b[0m{}", line.head, style.colour, style.tag, line.tail);
}

}  // namespace brindle::platform::log
