// One escaper writes both string literals: the JSON replies' and the JavaScript strings of the
// templates. The table shows where their rules part.
#include <gtest/gtest.h>

#include <string>

#include "platform/json/writer.h"
#include "platform/templates/escape.h"

namespace brindle {
namespace {

TEST(StringLiteral, JsonAndJavaScriptEscapeTheirOwnSets) {
  const struct {
    std::string text;
    std::string json;
    std::string js;
  } cases[] = {
      {"plain 1-2_3.~", R"("plain 1-2_3.~")", R"("plain 1-2_3.~")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"</script>&", R"("\u003c/script\u003e\u0026")", R"("\u003c\/script\u003e\u0026")"},
      {"'`$", R"("'`$")", R"("\u0027\u0060\u0024")"},
      {std::string("\0\x1f\x7f", 3), R"("\u0000\u001f)" "\x7f\"", R"("\u0000\u001f\u007f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"竹影", "\"竹影\"", "\"竹影\""},
      {"x\xFFy\xE7\xAB", "\"x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("x\ufffdy\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::json::Quote(c.text), c.json) << c.text;
    EXPECT_EQ(platform::templates::JsStringLiteral(c.text), c.js) << c.text;
  }
}

}  // namespace
}  // namespace brindle
