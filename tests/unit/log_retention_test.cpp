#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log/file_output.h"
#include "platform/log/manual_clock.h"
#include "platform/log/retention.h"
#include "platform/sys/files/path.h"
#include "temp_dir.h"

namespace brindle::platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
constexpr auto kDay = std::chrono::hours(24);

class RetentionTest : public testing::Test {
 protected:
  // Near the real time, so that the files the logger itself creates count as new.
  const TimePoint now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  fs::path Make(std::string_view relative, TimePoint modified, bool read_only = false) {
    const fs::path path = sys::PathFromUtf8(dir_ / relative).value();
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x\n";
    fs::last_write_time(path, std::chrono::file_clock::from_sys(modified));
    if (read_only) fs::permissions(path, fs::perms::owner_read | fs::perms::group_read);
    return path;
  }

  test::TempDir dir_;
};

TEST_F(RetentionTest, DeletesMatchingFilesOlderThanTheRetention) {
  const struct {
    std::string_view name;
    TimePoint modified;
    bool read_only;
    bool deleted;
  } files[] = {
      {"system.2024-05-01.001.log", now_ - 3 * kDay, false, true},
      {"system.2024-05-01.002.log", now_ - 3 * kDay, true, true},
      {"archive/2024/system.2024-04-01.001.log", now_ - 30 * kDay, true, true},
      {"system.2024-05-02.001.log", now_ - 2 * kDay - 1s, false, true},
      {"system.2024-05-02.002.log", now_ - 2 * kDay, false, false},
      {"system.2024-05-05.001.log", now_ - kDay, false, false},
      {"other.2024-05-01.001.log", now_ - 3 * kDay, false, false},
      {"system.2024-05-01.001.txt", now_ - 3 * kDay, false, false},
      {"system.log", now_ - 3 * kDay, false, false},  // the live file
  };
  std::size_t expected_deleted = 0;
  for (const auto& file : files) {
    Make(file.name, file.modified, file.read_only);
    if (file.deleted) ++expected_deleted;
  }
  const fs::path live = sys::PathFromUtf8(dir_ / "system.log").value();
  EXPECT_EQ(DeleteExpiredFiles(dir_.path(), "system", ".log", now_, 2, live), expected_deleted);
  for (const auto& file : files) {
    EXPECT_EQ(fs::exists(sys::PathFromUtf8(dir_ / file.name).value()), !file.deleted) << file.name;
  }
}

TEST_F(RetentionTest, MissingDirectoryDeletesNothing) {
  EXPECT_EQ(DeleteExpiredFiles(dir_.path() / "missing", "system", ".log", now_, 1), 0u);
}

TEST_F(RetentionTest, RunsAfterRotationButNotAtStartUp) {
  const fs::path old_rotated = Make("system.2024-01-01.001.log", now_ - 10 * kDay, true);
  const fs::path old_in_subdirectory = Make("old/system.2024-01-01.002.log", now_ - 10 * kDay);
  const fs::path recent = Make("system.2024-01-02.001.log", now_ - kDay);
  ManualClock clock(now_);
  auto output = FileOutput::Open(dir_ / "system.log", 7, clock, FileLimits{1, 1'000'000});
  ASSERT_TRUE(output.has_value()) << output.error().message;
  FileOutput& file = **output;

  file.Write(now_, "first\n");
  file.WaitForCleanup();
  EXPECT_TRUE(fs::exists(old_rotated));
  EXPECT_TRUE(fs::exists(old_in_subdirectory));

  file.Write(now_, "second\n");  // rotates
  file.WaitForCleanup();
  EXPECT_FALSE(fs::exists(old_rotated));
  EXPECT_FALSE(fs::exists(old_in_subdirectory));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(sys::PathFromUtf8(dir_ / "system.log").value()));
}

TEST_F(RetentionTest, FileWithoutExtensionCleansRotatedLogFiles) {
  const fs::path old_rotated = Make("system.2024-01-01.001.log", now_ - 10 * kDay);
  const fs::path old_unrelated = Make("system.2024-01-01.001.txt", now_ - 10 * kDay);
  ManualClock clock(now_);
  auto output = FileOutput::Open(dir_ / "system", 7, clock, FileLimits{1, 1'000'000});
  ASSERT_TRUE(output.has_value()) << output.error().message;
  (*output)->Write(now_, "first\n");
  (*output)->Write(now_, "second\n");
  (*output)->WaitForCleanup();
  EXPECT_FALSE(fs::exists(old_rotated));
  EXPECT_TRUE(fs::exists(old_unrelated));
  EXPECT_TRUE(fs::exists(sys::PathFromUtf8(dir_ / "system").value()));
}

}  // namespace
}  // namespace brindle::platform::log
