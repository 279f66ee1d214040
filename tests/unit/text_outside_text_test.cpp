// A text from outside made fit for one log line: escaped where it could end a line or drive a
// terminal, and cut between characters with a mark that gives the original length.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/text/outside_text.h"
#include "platform/text/utf8.h"

namespace brindle::platform::text {
namespace {

// The control sequence introducer as U+009B, and as the lone byte that some terminals take it for.
constexpr std::string_view kC1Csi = "\xc2\x9b";
constexpr std::string_view kLoneCsiByte = "\x9b";

std::string Mark(std::size_t original_length) {
  return "…（已截断，原长 " + std::to_string(original_length) + " 字节）";
}

TEST(TextOutsideText, EscapesWhatCouldBreakALineAndCutsBetweenCharacters) {
  const std::string a196(196, 'a');
  const std::string a198(198, 'a');
  const std::string a199(199, 'a');
  const std::string a200(200, 'a');
  const struct {
    std::string name;
    std::string text;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"empty", "", kOutsideTextLimit, ""},
      {"plain ASCII", "GET /index/acl 200 ~!@#$%^&*()_+{}|:<>?", kOutsideTextLimit,
       "GET /index/acl 200 ~!@#$%^&*()_+{}|:<>?"},
      {"Chinese", "签名错误，请检查密钥", kOutsideTextLimit, "签名错误，请检查密钥"},
      {"no-break space right after the C1 block", "a\xc2\xa0z", kOutsideTextLimit, "a\xc2\xa0z"},
      {"CR", "a\rb", kOutsideTextLimit, "a\\x0db"},
      {"LF", "a\nb", kOutsideTextLimit, "a\\x0ab"},
      {"a forged log line", "x\n2026/01/01 00:00:00.000  [I]  FORGED LOG LINE", kOutsideTextLimit,
       "x\\x0a2026/01/01 00:00:00.000  [I]  FORGED LOG LINE"},
      {"ESC", "\x1b[31mred\x1b[0m", kOutsideTextLimit, "\\x1b[31mred\\x1b[0m"},
      {"NUL", std::string("a\0b", 3), kOutsideTextLimit, "a\\x00b"},
      {"unit separator and blank", "\x1f ", kOutsideTextLimit, "\\x1f "},
      {"DEL", "a\x7f", kOutsideTextLimit, "a\\x7f"},
      {"U+0085 next line", "a\xc2\x85z", kOutsideTextLimit, "a\\x85z"},
      {"U+009B control sequence introducer", std::string(kC1Csi) + "31m", kOutsideTextLimit, "\\x9b31m"},
      {"U+009F, the last C1 control", "\xc2\x9f", kOutsideTextLimit, "\\x9f"},
      {"a lone 0x9b", std::string(kLoneCsiByte) + "31m", kOutsideTextLimit, "\\x9b31m"},
      {"a 3-byte sequence cut short inside a text", "\xe4\xb8x", kOutsideTextLimit, "\\xe4\\xb8x"},
      {"a 3-byte sequence cut short at the end", "ok\xe4\xb8", kOutsideTextLimit, "ok\\xe4\\xb8"},
      {"an overlong form", "\xc0\xaf", kOutsideTextLimit, "\\xc0\\xaf"},
      {"exactly 200 bytes", a200, kOutsideTextLimit, a200},
      {"201 bytes", a200 + "b", kOutsideTextLimit, a200 + Mark(201)},
      {"a character across the limit stays whole", a199 + "中", kOutsideTextLimit, a199 + Mark(202)},
      {"a character that ends at the limit", std::string(197, 'a') + "中" + "z", kOutsideTextLimit,
       std::string(197, 'a') + "中" + Mark(201)},
      {"an escape across the limit stays whole", a198 + "\nb", kOutsideTextLimit, a198 + Mark(200)},
      {"an escape that ends at the limit", a196 + "\n", kOutsideTextLimit, a196 + "\\x0a"},
      {"a C1 escape across the limit", a198 + "\xc2\x85", kOutsideTextLimit, a198 + Mark(200)},
      {"a small limit", "中文字", 5, "中" + Mark(9)},
      {"limit 0", "abc", 0, Mark(3)},
      {"limit 0, empty text", "", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string shown = OutsideText(c.text, c.limit);
    EXPECT_EQ(shown, c.expected) << c.name;
    EXPECT_TRUE(IsValidUtf8(shown)) << c.name;
    for (const char byte : shown) {
      const auto value = static_cast<unsigned char>(byte);
      EXPECT_FALSE(value < 0x20 || value == 0x7f) << c.name << ": byte " << static_cast<int>(value);
    }
  }
}

TEST(TextOutsideText, ALongTextIsCutAtTheDefaultLimit) {
  std::string fifty_escapes;
  for (int i = 0; i < 50; ++i) fifty_escapes += "\\x0a";
  EXPECT_EQ(OutsideText(std::string(1 << 20, '\n')), fifty_escapes + Mark(1 << 20));
}

}  // namespace
}  // namespace brindle::platform::text
