#include "platform/sys/files/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "temp_dir.h"

namespace brindle::platform::sys {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(FileContents, RoundTripKeepsBytesExactly) {
  TempDir dir;
  const std::string text = std::string("\xEF\xBB\xBFline one\r\nline two\n\0binary", 29);
  ASSERT_TRUE(WriteFileAtomically(dir / "file", text).has_value());
  EXPECT_EQ(ReadFile(dir / "file").value_or("?"), text);
  ASSERT_TRUE(WriteFileAtomically(dir / "empty", "").has_value());
  EXPECT_EQ(ReadFile(dir / "empty").value_or("?"), "");
}

TEST(FileContents, OverwritingALongerFileLeavesOnlyTheNewText) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomically(dir / "token", std::string(100, 'x')).has_value());
  ASSERT_TRUE(WriteFileAtomically(dir / "token", "0123456789abcdef0123456789abcdef").has_value());
  EXPECT_EQ(ReadFile(dir / "token").value_or(""), "0123456789abcdef0123456789abcdef");
  // The temporary file of the replacement is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Windows refuses to replace a file that a reader has open; the write waits for the reader.
TEST(FileContents, AReaderHoldingTheFileForAMomentDelaysTheReplaceWithoutFailingIt) {
#ifndef _WIN32
  GTEST_SKIP() << "a POSIX rename replaces a file that a reader holds open: only Windows refuses (the Windows "
                  "build runs this test under Wine)";
#endif
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomically(dir / "token", "old").has_value());
  std::optional<std::ifstream> reader(std::in_place, dir.path() / "token", std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::jthread release([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.reset();
  });
  const auto written = WriteFileAtomically(dir / "token", "new");
  ASSERT_TRUE(written.has_value()) << written.error().message;
  release.join();
  EXPECT_EQ(ReadFile(dir / "token").value_or(""), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileContents, AFailedWriteLeavesTheOldFileAlone) {
  TempDir dir;
  fs::create_directories(dir.path() / "token");  // a directory where the file should be
  const auto written = WriteFileAtomically(dir / "token", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message, "无法打开 " + (dir / "token") + "：" + test::SystemErrorText(EISDIR, 5));
  EXPECT_TRUE(fs::is_directory(dir.path() / "token"));

  const auto missing_dir = WriteFileAtomically(dir / "nowhere/token", "new");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileContents, MissingFileReadsAsEmptyWithAnError) {
  TempDir dir;
  const auto content = ReadFile(dir / "missing");
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().message, "无法打开 " + (dir / "missing") + "：" + test::SystemErrorText(ENOENT, 2));
}

}  // namespace
}  // namespace brindle::platform::sys
