#include "agent/runtime_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/sys/files/file.h"
#include "platform/sys/process/process.h"
#include "temp_dir.h"

namespace brindle::agent {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The separator is a parameter, so Windows paths are tested on any system. A name without a
// separator yields an empty string, not ".".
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
  const std::string root = RootPath();
  // back() on an empty string is undefined, so the test has to stop here.
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root.back(), static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(platform::sys::ExecutablePath().substr(0, root.size()), root);
  EXPECT_EQ(LogFileName(), JoinPath(root, "runtime/logs/system.log"));
}

TEST(JoinPath, NormalisesTheResult) {
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  EXPECT_EQ(JoinPath("base" + sep, "runtime/token"), "base" + sep + "runtime" + sep + "token");
  // The doubled separator collapses and "runtime/.." cancels out.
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
  EXPECT_EQ(checked.error().message, "无法创建文件夹 " + (dir / "runtime") + "：" +
                                         platform::ErrorCodeText(std::make_error_code(std::errc::file_exists)));
  EXPECT_FALSE(CheckDir(dir / "runtime/logs").has_value());

  const auto token = platform::sys::ReadFile(dir / "runtime/token");
  EXPECT_FALSE(token.has_value());
  EXPECT_FALSE(platform::sys::WriteFileAtomically(dir / "runtime/token", "abc").has_value());
  EXPECT_EQ(platform::sys::ReadFile(dir / "runtime").value_or(""), "not a directory");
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
  EXPECT_EQ(refused.error().message, "无法查看 " + too_long + " 的文件信息：" +
                                         platform::ErrorCodeText(std::make_error_code(std::errc::filename_too_long)));
#endif
}

#ifndef _WIN32
// Whoever can write the token changes the PC's identity: under umask 0 (a service started so) the
// files and folders the agent makes are still writable by its own account only, and a token file
// left writable by all is put right when it is next written.
TEST(RuntimeModes, FilesAre0644AndFoldersAre0755WhateverTheUmask) {
  TempDir dir;
  const mode_t old_umask = umask(0);
  ASSERT_TRUE(CheckDir(dir / "runtime/logs").has_value());
  const std::string token = dir / std::string(kTokenFile);
  ASSERT_TRUE(platform::sys::WriteFileAtomically(token, "t1", kRuntimeFileMode).has_value());
  const auto mode = [](const std::string& path) { return fs::status(path).permissions() & fs::perms::all; };
  const fs::perms after_new = mode(token);
  fs::permissions(token, fs::perms::all);
  ASSERT_TRUE(platform::sys::WriteFileAtomically(token, "t2", kRuntimeFileMode).has_value());
  const fs::perms after_open = mode(token);
  // Without a mode the file's own bits stay, as for the configuration file.
  const std::string conf = dir / "app.conf";
  ASSERT_TRUE(platform::sys::WriteFileAtomically(conf, "a").has_value());
  fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(platform::sys::WriteFileAtomically(conf, "b").has_value());
  umask(old_umask);

  EXPECT_EQ(mode(dir / "runtime"), static_cast<fs::perms>(0755));
  EXPECT_EQ(mode(dir / "runtime/logs"), static_cast<fs::perms>(0755));
  EXPECT_EQ(after_new, static_cast<fs::perms>(0644));
  EXPECT_EQ(after_open, static_cast<fs::perms>(0644));
  EXPECT_EQ(mode(conf), static_cast<fs::perms>(0600));
}
#endif

}  // namespace
}  // namespace brindle::agent
