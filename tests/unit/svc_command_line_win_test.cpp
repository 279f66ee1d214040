// Checked against the system's own parser, which only the Windows build has.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/svc/command_line.h"
#include "platform/sys/errors/windows_error.h"

namespace brindle::platform::svc {
namespace {

TEST(SvcCommandLineWindows, CommandLineToArgvReadsEveryArgumentBack) {
  const std::vector<std::string> arguments = {
      "service", "", "two words", "tab\there", R"(dir with blank\)", R"(dir\\)", R"(a"b)", R"(a\"b c)",
      R"(a\\b c)", R"(\\server\share\x y)", R"("")", R"(\")", "青岚 竹影"};
  const std::string line = CommandLine(R"(C:\Program Files\Brindle\brindle.exe)", arguments);
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(sys::WideFromUtf8(line).c_str(), &count);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  for (int i = 0; i < count; ++i) parsed.push_back(sys::Utf8FromWide(argv[i]));
  LocalFree(argv);

  ASSERT_EQ(parsed.size(), arguments.size() + 1) << line;
  EXPECT_EQ(parsed[0], R"(C:\Program Files\Brindle\brindle.exe)");
  for (std::size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(parsed[i + 1], arguments[i]) << line;
}

}  // namespace
}  // namespace brindle::platform::svc
