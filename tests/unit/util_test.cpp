#include "common/lib/tool/util.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/sys/executable.h"
#include "temp_dir.h"

namespace brindle::tool {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(RootPath, RunsUpToAndIncludingTheLastSeparator) {
  const std::vector<std::tuple<std::string, char, std::string>> cases = {
      {"C:\\agent\\agent.exe", '\\', "C:\\agent\\"},
      {"C:\\tent\\agent.exe", '\\', "C:\\tent\\"},
      {"/opt/brindle/brindle", '/', "/opt/brindle/"},
      {"/brindle", '/', "/"},
      {"", '/', ""},
      {"brindle", '/', ""},
  };
  for (const auto& [path, separator, expected] : cases) {
    EXPECT_EQ(DirectoryWithSeparator(path, separator), expected) << path;
  }
}

TEST(RootPath, IsTheDirectoryOfTheRunningExecutable) {
  const std::string root = GetRootPath();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(platform::sys::ExecutablePath().substr(0, root.size()), root);
  EXPECT_EQ(GetLogFileName(), JoinPath(root, "runtime/logs/system.log"));
}

TEST(JoinPath, NormalisesTheResult) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(JoinPath("base" + sep, "runtime/token"), "base" + sep + "runtime" + sep + "token");
  EXPECT_EQ(JoinPath("base" + sep + sep, "./runtime/../runtime/addr"), "base" + sep + "runtime" + sep + "addr");
  EXPECT_EQ(JoinPath("", "runtime/token"), "runtime" + sep + "token");
}

TEST(CheckDir, CreatesMissingDirectoriesWithTheirParents) {
  TempDir dir;
  EXPECT_TRUE(CheckDir(dir / "a/b/c").has_value());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(CheckDir(dir / "a/b/c").has_value());  // already there
}

TEST(CheckDir, PlainFileNamedRuntimeMakesEveryRuntimeReadFail) {
  TempDir dir;
  std::ofstream(dir.path() / "runtime") << "not a directory";
  const auto checked = CheckDir(dir / "runtime");
  ASSERT_FALSE(checked.has_value());
  EXPECT_NE(checked.error().message.find(dir / "runtime"), std::string::npos) << checked.error().message;
  EXPECT_FALSE(CheckDir(dir / "runtime/logs").has_value());

  const auto token = GetFileContents(dir / "runtime/token");
  EXPECT_FALSE(token.has_value());
  EXPECT_FALSE(PutFileContents(dir / "runtime/token", "abc").has_value());
  EXPECT_EQ(GetFileContents(dir / "runtime").value_or(""), "not a directory");
}

TEST(FileExists, TellsMissingFromPresentAndFromFailure) {
  TempDir dir;
  std::ofstream(dir.path() / "present") << "x";
  EXPECT_EQ(FileExists(dir / "present").value_or(false), true);
  const auto missing = FileExists(dir / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(*missing);
#ifndef _WIN32
  // A name the system refuses to look up is an error, not a missing file.
  const std::string too_long = dir / std::string(5000, 'n');
  const auto refused = FileExists(too_long);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message.rfind("stat " + too_long, 0), 0u);
#endif
}

TEST(FileContents, RoundTripKeepsBytesExactly) {
  TempDir dir;
  const std::string text = std::string("\xEF\xBB\xBFline one\r\nline two\n\0binary", 29);
  ASSERT_TRUE(PutFileContents(dir / "file", text).has_value());
  EXPECT_EQ(GetFileContents(dir / "file").value_or("?"), text);
  ASSERT_TRUE(PutFileContents(dir / "empty", "").has_value());
  EXPECT_EQ(GetFileContents(dir / "empty").value_or("?"), "");
}

TEST(FileContents, OverwritingALongerFileLeavesOnlyTheNewText) {
  TempDir dir;
  ASSERT_TRUE(PutFileContents(dir / "token", std::string(100, 'x')).has_value());
  ASSERT_TRUE(PutFileContents(dir / "token", "0123456789abcdef0123456789abcdef").has_value());
  EXPECT_EQ(GetFileContents(dir / "token").value_or(""), "0123456789abcdef0123456789abcdef");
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
  ASSERT_TRUE(PutFileContents(dir / "token", "old").has_value());
  std::optional<std::ifstream> reader(std::in_place, dir.path() / "token", std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  std::jthread release([&reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reader.reset();
  });
  const auto written = PutFileContents(dir / "token", "new");
  ASSERT_TRUE(written.has_value()) << written.error().message;
  release.join();
  EXPECT_EQ(GetFileContents(dir / "token").value_or(""), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileContents, AFailedWriteLeavesTheOldFileAlone) {
  TempDir dir;
  fs::create_directories(dir.path() / "token");  // a directory where the file should be
  const auto written = PutFileContents(dir / "token", "new");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message.rfind("open " + (dir / "token"), 0), 0u) << written.error().message;
  EXPECT_TRUE(fs::is_directory(dir.path() / "token"));

  const auto missing_dir = PutFileContents(dir / "nowhere/token", "new");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileContents, MissingFileReadsAsEmptyWithAnError) {
  TempDir dir;
  const auto content = GetFileContents(dir / "missing");
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().message.rfind("open " + (dir / "missing"), 0), 0u) << content.error().message;
}

}  // namespace
}  // namespace brindle::tool
