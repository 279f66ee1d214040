#include <gtest/gtest.h>

#include "platform/svc/command_line.h"

namespace brindle::platform::svc {
namespace {

TEST(SvcQuoteArgument, QuotesBlanksAndTabsAndEscapesTheWayTheParserReadsThemBack) {
  struct Case {
    std::string argument;
    std::string written;
  };
  const std::vector<Case> cases = {
      {R"(C:\Brindle\brindle.exe)", R"(C:\Brindle\brindle.exe)"},
      {"service", "service"},
      {R"(C:\Program Files\Brindle\brindle.exe)", R"("C:\Program Files\Brindle\brindle.exe")"},
      {"C:\\Tab\there\\brindle.exe", "\"C:\\Tab\there\\brindle.exe\""},
      {"", R"("")"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},
      {R"(C:\dir with blank\\)", R"("C:\dir with blank\\\\")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b c)", R"("a\\\"b c")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(trailing\)", R"(trailing\)"},
      {R"("quoted")", R"(\"quoted\")"},
  };
  for (const auto& [argument, written] : cases) EXPECT_EQ(QuoteArgument(argument), written) << argument;
}

TEST(SvcCommandLine, JoinsTheQuotedExecutableAndItsArguments) {
  EXPECT_EQ(CommandLine(R"(C:\Program Files\Brindle\brindle.exe)", {"service"}),
            R"("C:\Program Files\Brindle\brindle.exe" service)");
  EXPECT_EQ(CommandLine(R"(C:\Brindle\brindle.exe)", {"service"}), R"(C:\Brindle\brindle.exe service)");
  EXPECT_EQ(CommandLine(R"(C:\Brindle\brindle.exe)", {}), R"(C:\Brindle\brindle.exe)");
  EXPECT_EQ(CommandLine(R"(C:\b.exe)", {"two words", ""}), R"(C:\b.exe "two words" "")");
}

}  // namespace
}  // namespace brindle::platform::svc
