/*
 * Pins down the exact text of log lines and log file names. Records with fixed local times go
 * through the file and console formatters, and the results are compared byte for byte, colour
 * sequences included. Further tables cover the tag and colour of the levels, the cutting of times
 * to milliseconds, and how a file name is split and then rebuilt with a date and number on
 * rotation. The tests share no state and touch no files.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "local_time_at.h"
#include "platform/log/line_format.h"
#include "platform/log/log_name.h"
#include "platform/sys/time/local_time.h"

namespace brindle::platform::log {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

using test::LocalAt;

struct LineCase {
  const char* name;
  Level level;
  // Whether the line shows "[file:line]" after the tag; when false, the file and line number in
  // the record must leave no trace in either output.
  bool with_position;
  std::string_view file;
  std::uint_least32_t line;
  std::string text;
  std::string file_line;
  std::string console_line;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a dump of the struct's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineLayoutTest : public testing::TestWithParam<LineCase> {};

// The same record goes through both formatters, as the layouts differ in more than colour: a file
// line has two spaces between time and tag, a console line one. The source path is cut to its last
// component after either "/" or "\", and braces or "%s" in the text come out unchanged.
TEST_P(LineLayoutTest, BuildsFileAndConsoleLines) {
  const LineCase& c = GetParam();
  const Record record{LocalAt(2024, 5, 6, 7, 8, 9) + 10ms, c.level, c.file, c.line, c.text};
  EXPECT_EQ(FormatFileLine(record, c.with_position), c.file_line);
  EXPECT_EQ(ConsoleBytes(FormatConsoleLine(record, c.with_position)), c.console_line);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LineLayoutTest,
                         testing::Values(LineCase{"ErrorWithPosition", Level::kError, true, "/src/agent/mc.cpp", 42,
                                                  "text", "2024/05/06 07:08:09.010  [E] [mc.cpp:42]  text\n",
                                                  "2024/05/06 07:08:09.010 \x1b[1;31m[E]\x1b[0m [mc.cpp:42]  text\n"},
                                         LineCase{"ErrorWithoutPosition", Level::kError, false, "/src/agent/mc.cpp", 42,
                                                  "text", "2024/05/06 07:08:09.010  [E]  text\n",
                                                  "2024/05/06 07:08:09.010 \x1b[1;31m[E]\x1b[0m  text\n"},
                                         LineCase{
                                             "DebugWithWindowsSourcePath", Level::kDebug, true, "C:\\build\\src\\x.cpp",
                                             7, "a {} b %s", "2024/05/06 07:08:09.010  [D] [x.cpp:7]  a {} b %s\n",
                                             "2024/05/06 07:08:09.010 \x1b[1;44m[D]\x1b[0m [x.cpp:7]  a {} b %s\n"},
                                         LineCase{"EmergencyChineseText", Level::kEmergency, false, "main.cpp", 1,
                                                  "停止", "2024/05/06 07:08:09.010  [M]  停止\n",
                                                  "2024/05/06 07:08:09.010 \x1b[1;37m[M]\x1b[0m  停止\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineFormatTest, EveryLevelHasItsTagAndColour) {
  const struct {
    Level level;
    // The sequence that switches the colour on, then the tag; the reset that must follow the tag
    // is added in the loop.
    std::string_view tag_and_colour;
  } cases[] = {
      {Level::kEmergency, "\x1b[1;37m[M]"},     {Level::kAlert, "\x1b[1;36m[A]"},   {Level::kCritical, "\x1b[1;35m[C]"},
      {Level::kError, "\x1b[1;31m[E]"},         {Level::kWarning, "\x1b[1;33m[W]"}, {Level::kNotice, "\x1b[1;32m[N]"},
      {Level::kInformational, "\x1b[1;34m[I]"}, {Level::kDebug, "\x1b[1;44m[D]"},
  };
  for (const auto& c : cases) {
    const Record record{LocalAt(2024, 1, 2, 3, 4, 5), c.level, "f.cpp", 1, "m"};
    EXPECT_EQ(ConsoleBytes(FormatConsoleLine(record, false)),
              fmt::format("2024/01/02 03:04:05.000 {}\x1b[0m  m\n", c.tag_and_colour));
  }
}

// A level value outside the enumerators must still give a complete line, with the tag [D].
TEST(LineFormatTest, OutOfRangeLevelShowsAsDebug) {
  const Record record{LocalAt(2024, 1, 2, 3, 4, 5), static_cast<Level>(12), "f.cpp", 1, "m"};
  EXPECT_EQ(FormatFileLine(record, false), "2024/01/02 03:04:05.000  [D]  m\n");
}

// Rounding would fail the first two cases: 10900us is 10.9 ms and must show .010, not .011, and
// 999999us would carry over into the next year.
TEST(LineFormatTest, MillisecondsAreTruncated) {
  const TimePoint second = LocalAt(2024, 12, 31, 23, 59, 59);
  const struct {
    std::chrono::microseconds offset;
    std::string_view shown;
  } cases[] = {
      {10900us, "2024/12/31 23:59:59.010"},
      {999999us, "2024/12/31 23:59:59.999"},
      {0us, "2024/12/31 23:59:59.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(second + c.offset), c.shown) << c.offset.count();
}

// Only the last dot splits, so "my.app.log" keeps "my.app" as its base. A name without a dot, or
// with only a leading one, is all base and gets ".log".
TEST(LogNameTest, SplitsAtTheLastDotOfTheFileName) {
  const struct {
    std::string_view file_name;
    std::string_view base;
    std::string_view extension;
  } cases[] = {
      {"system.log", "system", ".log"},
      {"my.app.log", "my.app", ".log"},
      {"system", "system", ".log"},
      {".hidden", ".hidden", ".log"},
  };
  for (const auto& c : cases) {
    const LogName name = SplitLogName(c.file_name);
    EXPECT_EQ(name.base, c.base) << c.file_name;
    EXPECT_EQ(name.extension, c.extension) << c.file_name;
  }
}

TEST(LogNameTest, RotatedNameCarriesDateAndThreeDigitNumber) {
  // Converting back through local time keeps the date at 7 May in any time zone.
  const std::tm date = sys::LocalTime(LocalAt(2024, 5, 7, 0, 0, 1));
  EXPECT_EQ(RotatedFileName({"system", ".log"}, date, 1), "system.2024-05-07.001.log");
  EXPECT_EQ(RotatedFileName({"my.app", ".txt"}, date, 999), "my.app.2024-05-07.999.txt");
}

}  // namespace
}  // namespace brindle::platform::log
