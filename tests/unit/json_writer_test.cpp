/*
 * Checks Quote against a table of texts and the exact JSON string expected for each, malformed
 * UTF-8 included.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

namespace brindle::platform::json {
namespace {

TEST(JsonQuote, EscapesForJsonHtmlAndJavaScript) {
  // The NUL case passes its length, 9, since a string built from the bare literal would end at the
  // NUL. Each malformed byte becomes its own U+FFFD (EF BF BD): two for the cut character, three
  // for the surrogate.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"</script><b>&amp;", R"("\u003c/script\u003e\u003cb\u003e\u0026amp;")"},
      {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", R"("\u2028x\u2029")"},
      {"\xE7\xAB\xB9\xE5\xBD\xB1", "\"\xE7\xAB\xB9\xE5\xBD\xB1\""},  // valid UTF-8 stays as it is
      {"bad \xFF\xFE end", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\""},
      {"cut \xE7\xAB", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Quote(text), expected) << text;
}

}  // namespace
}  // namespace brindle::platform::json
