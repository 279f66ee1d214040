#include <gtest/gtest.h>

#include "platform/web/http_date.h"

namespace brindle::platform::web {
namespace {

using namespace std::chrono;

constexpr HttpTime kExample = sys_days{1994y / November / 6} + 8h + 49min + 37s;

TEST(WebHttpDate, FormatsThePreferredForm) {
  EXPECT_EQ(FormatHttpDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(sys_days{2028y / February / 29}), "Tue, 29 Feb 2028 00:00:00 GMT");
}

TEST(WebHttpDate, ReadsTheThreeFormsAndNothingElse) {
  for (const std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                      "Sun Nov  6 08:49:37 1994", "Sun Nov 06 08:49:37 1994"}) {
    EXPECT_EQ(ParseHttpDate(text), kExample) << text;
  }
  EXPECT_EQ(ParseHttpDate(FormatHttpDate(sys_days{2031y / December / 31} + 23h + 59min + 59s)),
            sys_days{2031y / December / 31} + 23h + 59min + 59s);
  EXPECT_EQ(ParseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"), sys_days{1970y / January / 1});
  for (const std::string_view bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                                     "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                                     "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nox 1994 08:49:37 GMT",
                                     "Sun, 06 Nov 1994 08:49:37 GMT trailing"}) {
    EXPECT_FALSE(ParseHttpDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace brindle::platform::web
