#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <type_traits>

#include "platform/sys/files/path.h"
#include "platform/text/utf8.h"

namespace brindle::platform::sys {
namespace {

constexpr bool kNamesAreBytes = std::is_same_v<std::filesystem::path::value_type, char>;

TEST(SysPath, Utf8NamesRoundTrip) {
  for (const std::string name : {"C:/竹影 访问/Brindle/brindle.exe", "日志/系统.log", "lpt\xC2\xB2.js", "plain.txt",
                                 "\xF0\x9F\x8E\x8B"}) {
    const auto path = PathFromUtf8(name);
    ASSERT_TRUE(path.has_value()) << name;
    EXPECT_EQ(Utf8FromPath(*path), name);
  }
}

// Text read from a file saved in the ANSI code page (GBK here), or any stray bytes: on Windows an
// error value naming the text in readable form, on POSIX the bytes as they are. Never a throw.
TEST(SysPath, TextThatIsNotUtf8NeverThrows) {
  const std::string gbk_log_path = "\xC8\xD5\xD6\xBE\\system.log";  // "日志" in GBK
  for (const std::string& text : {gbk_log_path, std::string("\xFF"), std::string("a\x80z"),
                                 std::string("\xC0\xAF"), std::string("\xED\xA0\x80"), std::string("\xF4\x90\x80\x80"),
                                 std::string("\xE6\x97")}) {
    const auto path = PathFromUtf8(text);
    if (kNamesAreBytes) {
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(Utf8FromPath(*path), text);
    } else {
      ASSERT_FALSE(path.has_value()) << Utf8FromPath(*path);
      EXPECT_TRUE(text::IsValidUtf8(path.error().message)) << path.error().message;
      EXPECT_EQ(path.error().message, "路径 \"" + text::RepairUtf8(text) + "\" 不是有效的 UTF-8 文本");
    }
  }
}

TEST(TextUtf8, ValidatesAndRepairs) {
  struct Case {
    std::string text;
    bool valid;
    std::string repaired;
  };
  const Case cases[] = {
      {"", true, ""},
      {"竹影 access", true, "竹影 access"},
      {"\xF0\x9F\x8E\x8B", true, "\xF0\x9F\x8E\x8B"},
      {"\xC8\xD5\xD6\xBE", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xD6\xBE"},  // GBK "日志": its last pair happens to be UTF-8
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},   // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"ok\xE6\x97", false, "ok\xEF\xBF\xBD\xEF\xBF\xBD"},               // cut short
  };
  for (const auto& [text, valid, repaired] : cases) {
    EXPECT_EQ(text::IsValidUtf8(text), valid) << text;
    EXPECT_EQ(text::RepairUtf8(text), repaired) << text;
  }
}

}  // namespace
}  // namespace brindle::platform::sys
