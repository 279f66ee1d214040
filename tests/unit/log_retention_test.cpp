#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "manual_clock.h"
#include "platform/log/file_output.h"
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

  fs::path Make(std::string_view relative, TimePoint modified, bool read_only = false,
                std::string_view content = "x\n") {
    const fs::path path = sys::PathFromUtf8(dir_ / relative).value();
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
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

// Past the expired files, the oldest go (by time, then by name) until the rest fit, however young.
TEST_F(RetentionTest, ACleanUpDeletesTheOldestFilesUntilTheRestFit) {
  const struct {
    std::string_view name;
    TimePoint modified;
    std::uint64_t bytes;
    bool deleted;
  } files[] = {
      {"system.2024-04-01.001.log", now_ - 40 * kDay, 1, true},  // expired
      {"system.2024-05-01.001.log", now_ - 5 * kDay, 100, true},
      {"archive/system.2024-05-02.001.log", now_ - 4 * kDay, 100, true},
      {"system.2024-05-03.001.log", now_ - 3 * kDay, 100, true},  // the same time, the lower name
      {"system.2024-05-03.002.log", now_ - 3 * kDay, 100, false},
      {"system.2024-05-04.001.log", now_ - 2 * kDay, 100, false},
      {"other.2024-04-01.001.log", now_ - 40 * kDay, 1000, false},
      {"system.2024-04-01.001.txt", now_ - 40 * kDay, 1000, false},
      {"system.log", now_ - 40 * kDay, 1000, false},  // the live file
      // Named like the log's files, so expiry takes them; space is made from rotated files only.
      {"systemd.log", now_ - 6 * kDay, 1000, false},
      {"system-backup.2024-05-01.001.log", now_ - 6 * kDay, 1000, false},
      {"systemd.log.old.log", now_ - 31 * kDay, 1000, true},
  };
  for (const auto& file : files) Make(file.name, file.modified, true, std::string(file.bytes, 'x'));
  const RetentionJob job{dir_.path(), "system", ".log", now_, 30, sys::PathFromUtf8(dir_ / "system.log").value(), 250};
  EXPECT_EQ(CleanUpLogFiles(job), 200u);
  for (const auto& file : files) {
    EXPECT_EQ(fs::exists(sys::PathFromUtf8(dir_ / file.name).value()), !file.deleted) << file.name;
  }
}

// Disk space goes before history: each rotation deletes the oldest files, younger than the
// days kept, so that the rotated files and a full live file fit in the cap.
TEST_F(RetentionTest, RotationsDeleteTheOldestFilesBeforeTheirDaysAreUp) {
  const std::string hundred(100, 'x');
  Make("system.2024-01-01.001.log", now_ - 6 * kDay, true, hundred);
  Make("old/system.2024-01-02.001.log", now_ - 5 * kDay, false, hundred);
  Make("system.2024-01-03.001.log", now_ - 4 * kDay, true, hundred);
  Make("system.2024-01-03.002.log", now_ - 4 * kDay, true, hundred);
  Make("other.2024-01-01.001.log", now_ - 6 * kDay, false, std::string(1000, 'x'));
  const auto exists = [&](std::string_view name) { return fs::exists(sys::PathFromUtf8(dir_ / name).value()); };
  ManualClock clock(now_);
  // Rotates at 100 bytes; 300 bytes of rotated files are kept.
  auto output = FileOutput::Open(dir_ / "system.log", 7, clock, FileLimits{.max_total_bytes = 400});
  ASSERT_TRUE(output.has_value()) << output.error().message;
  FileOutput& file = **output;
  const std::string line = std::string(9, 'a') + "\n";
  const struct {
    std::vector<std::string_view> gone;
    std::vector<std::string_view> kept;
  } after_rotation[] = {
      {{"system.2024-01-01.001.log", "old/system.2024-01-02.001.log"},
       {"system.2024-01-03.001.log", "system.2024-01-03.002.log"}},
      {{"system.2024-01-03.001.log"}, {"system.2024-01-03.002.log"}},
      {{"system.2024-01-03.002.log"}, {}},
  };
  for (int i = 0; i < 10; ++i) file.Write(now_, line);
  file.WaitForCleanup();
  EXPECT_TRUE(exists("system.2024-01-01.001.log")) << "nothing is deleted before a rotation";
  for (const auto& step : after_rotation) {
    for (int i = 0; i < 10; ++i) file.Write(now_, line);  // the first rotates
    file.WaitForCleanup();
    for (const auto name : step.gone) EXPECT_FALSE(exists(name)) << name;
    for (const auto name : step.kept) EXPECT_TRUE(exists(name)) << name;
    EXPECT_TRUE(exists("other.2024-01-01.001.log"));
  }
}

}  // namespace
}  // namespace brindle::platform::log
