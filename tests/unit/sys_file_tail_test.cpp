#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sys/files/file.h"
#include "temp_dir.h"

namespace brindle::platform::sys {
namespace {

using test::TempDir;

void WriteBytes(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

struct TailCase {
  const char* name;
  std::string content;
  std::string expected_text;
  bool expected_cut;
};

TEST(ReadFileTail, KeepsWholeLinesWithinTheLimit) {
  constexpr std::size_t kLimit = 10;
  const std::vector<TailCase> cases = {
      {"empty file", "", "", false},
      {"smaller than the limit", "ab\ncd\n", "ab\ncd\n", false},
      {"exactly the limit", "abcd\nefgh\n", "abcd\nefgh\n", false},
      {"exactly the limit, no final newline", "abcd\nefghi", "abcd\nefghi", false},
      {"larger, cut inside a line", "first line\nsecond\nthird\n", "third\n", true},
      {"larger, cut exactly at a line start", "012345678\nabcd\nefgh\n", "abcd\nefgh\n", true},
      {"one byte over, first byte a whole line", "\nabcd\nefgh\n", "abcd\nefgh\n", true},
      {"unfinished last line kept", "0123456789\nab\ncdefg", "ab\ncdefg", true},
      // A line longer than the limit at the end leaves nothing whole to show.
      {"last line longer than the limit", "short\nxxxxxxxxxxxxxxxxxxxx\n", "", true},
      {"unfinished line longer than the limit", "a\nxxxxxxxxxxxxxxxxxxxx", "", true},
  };
  TempDir dir;
  for (const auto& [name, content, expected_text, expected_cut] : cases) {
    const std::string path = dir / "system.log";
    WriteBytes(path, content);
    const auto tail = ReadFileTail(path, kLimit);
    ASSERT_TRUE(tail.has_value()) << name << ": " << tail.error().message;
    EXPECT_EQ(tail->text, expected_text) << name;
    EXPECT_EQ(tail->cut, expected_cut) << name;
  }
}

TEST(ReadFileTail, ReadsTheEndOfAFileManyTimesTheLimit) {
  TempDir dir;
  const std::string path = dir / "system.log";
  std::string content;
  for (int i = 0; i < 200000; ++i) content += "line " + std::to_string(i) + "\n";
  WriteBytes(path, content);

  const auto tail = ReadFileTail(path, 64 * 1024);
  ASSERT_TRUE(tail.has_value()) << tail.error().message;
  EXPECT_TRUE(tail->cut);
  ASSERT_LE(tail->text.size(), 64u * 1024);
  EXPECT_GT(tail->text.size(), 64u * 1024 - 16);
  EXPECT_EQ(tail->text, content.substr(content.size() - tail->text.size()));
  EXPECT_TRUE(tail->text.starts_with("line "));
  EXPECT_EQ(content[content.size() - tail->text.size() - 1], '\n');
}

TEST(ReadFileTail, NamesTheFileItCannotOpen) {
  TempDir dir;
  const std::string path = dir / "missing.log";
  const auto tail = ReadFileTail(path, 10);
  ASSERT_FALSE(tail.has_value());
  EXPECT_EQ(tail.error().message, "无法打开 " + path + "：" + test::SystemErrorText(ENOENT, 2));
}

}  // namespace
}  // namespace brindle::platform::sys
