// The ASCII-only text routines and the UTF-8 decoder: the same answers in every locale, and bytes
// beyond ASCII left alone.
#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <utility>

#include "platform/text/ascii.h"
#include "platform/text/hex.h"
#include "platform/text/utf8.h"

namespace brindle::platform::text {
namespace {

TEST(TextAscii, FoldsCaseOnAsciiLettersOnlyWhateverTheLocale) {
  // Locales whose case rules differ (Turkish dotted and dotless i); the results must not change.
  // scripts/install-deps generates them on Linux; Windows has its own.
  const std::string before = std::setlocale(LC_ALL, nullptr);
#ifdef _WIN32
  const char* const locales[] = {"C", "Turkish_Turkey.1254", "Chinese_China.936"};
#else
  const char* const locales[] = {"C", "tr_TR.UTF-8", "zh_CN.UTF-8"};
#endif
  for (const char* locale : locales) {
    ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << locale << " is missing (scripts/install-deps makes it)";
    EXPECT_EQ(ToLowerAscii("Content-LENGTH Iİ \xC3\x89"), "content-length i\xC4\xB0 \xC3\x89") << locale;
    EXPECT_EQ(ToUpperAscii("con.txt \xC3\xA9"), "CON.TXT \xC3\xA9") << locale;
    EXPECT_TRUE(EqualsIgnoringCase("Transfer-Encoding", "transfer-encoding")) << locale;
    EXPECT_FALSE(EqualsIgnoringCase("gzip", "gzip ")) << locale;
    EXPECT_FALSE(EqualsIgnoringCase("\xC3\x89", "\xC3\xA9")) << locale;
  }
  std::setlocale(LC_ALL, before.c_str());
}

TEST(TextAscii, TrimsTheGivenBlanksAtBothEndsOnly) {
  const struct {
    std::string_view text;
    std::string_view blanks;
    std::string_view trimmed;
  } cases[] = {
      {" \t a b \r\n", kWhiteSpace, "a b"}, {"\v\fx\v", kWhiteSpace, "x"}, {" \t\r\n", kWhiteSpace, ""},
      {"", kWhiteSpace, ""},                {" gzip\r", kSpaceAndTab, "gzip\r"}, {"\t1 2\t", kSpaceAndTab, "1 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text, c.blanks), c.trimmed) << "[" << c.text << "]";
}

TEST(TextAscii, ClassifiesHexDigitsAndUrlCharacters) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  for (const char c : {'g', 'G', '/', ':', '@', '`', ' '}) EXPECT_EQ(HexDigitValue(c), std::nullopt) << c;
  for (const char c : {'a', 'Z', '0', '-', '.', '_', '~'}) EXPECT_TRUE(IsUrlUnreserved(c)) << c;
  for (const char c : {' ', '+', '%', '/', '*', '\'', '\x80'}) EXPECT_FALSE(IsUrlUnreserved(c)) << c;
}

TEST(TextUtf8, DecodesEachValidSequenceAndRefusesTheRest) {
  const struct {
    std::string_view bytes;
    std::optional<std::pair<char32_t, std::size_t>> decoded;
  } cases[] = {
      {"A", std::pair{U'A', 1}},
      {"\xC3\xA9x", std::pair{U'\u00E9', 2}},
      {"\xE6\xB5\x8B", std::pair{U'\u6D4B', 3}},
      {"\xE2\x80\xA8", std::pair{U'\u2028', 3}},
      {"\xF0\x9F\x8E\x8B", std::pair{U'\U0001F38B', 4}},
      {"\xC0\xAF", std::nullopt},           // overlong '/'
      {"\xED\xA0\x80", std::nullopt},       // a surrogate
      {"\xF4\x90\x80\x80", std::nullopt},   // beyond U+10FFFF
      {"\xE6\xB5", std::nullopt},           // cut short
      {"\x80", std::nullopt},               // a continuation byte alone
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeUtf8Sequence(c.bytes), c.decoded) << c.bytes.size() << " bytes";
}

}  // namespace
}  // namespace brindle::platform::text
