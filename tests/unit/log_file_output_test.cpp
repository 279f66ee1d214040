#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "local_time_at.h"
#include "manual_clock.h"
#include "platform/log/file_output.h"
#include "platform/log/log_file.h"
#include "platform/log/logger.h"
#include "platform/sys/files/file.h"
#include "platform/sys/files/path.h"
#include "platform/sys/time/local_time.h"
#include "temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace brindle::platform::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

using test::LocalAt;

std::string Read(const fs::path& path) { return sys::ReadFile(sys::Utf8FromPath(path)).value_or(""); }

void Put(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}

class FileOutputTest : public testing::Test {
 protected:
  std::unique_ptr<FileOutput> Open(std::string_view name, FileLimits limits = {}) {
    auto output = FileOutput::Open(dir_ / name, 30, clock_, limits);
    EXPECT_TRUE(output.has_value()) << (output ? "" : output.error().message);
    return output ? std::move(*output) : nullptr;
  }

  // The file names in the directory, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(sys::Utf8FromPath(entry.path().filename()));
    }
    std::ranges::sort(names);
    return names;
  }

  fs::path At(std::string_view name) const { return sys::PathFromUtf8(dir_ / name).value(); }

  test::TempDir dir_;
  const TimePoint may6_ = LocalAt(2024, 5, 6, 10, 0, 0);
  ManualClock clock_{may6_};
};

TEST_F(FileOutputTest, CreatesTheFileAndAppendsLines) {
  Put(At("system.log"), "old\n");
  {
    auto output = Open("system.log");
    ASSERT_TRUE(output);
    output->Write(may6_, "one\n");
    output->Write(may6_, "two\n");
  }
  auto output = Open("other.log");
  ASSERT_TRUE(output);
  EXPECT_EQ(Read(At("system.log")), "old\none\ntwo\n");
  EXPECT_TRUE(fs::exists(At("other.log")));
  EXPECT_EQ(Read(At("other.log")), "");
}

TEST_F(FileOutputTest, ALiveFileDeletedUnderItIsMadeAgainForTheNextLine) {
#ifdef _WIN32
  // Wine's ntdll exports its version; Windows' does not.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine keeps a deleted open file under its name until it is closed and reports no pending delete";
  }
#endif
  auto output = Open("system.log");
  ASSERT_TRUE(output);
  output->Write(may6_, "one\n");
  fs::remove(At("system.log"));
  output->Write(may6_, "two\n");
  EXPECT_EQ(Read(At("system.log")), "two\n");
}

// A path that can take no log says why, once, on standard error (the logger reports these texts).
TEST_F(FileOutputTest, APathThatCannotTakeTheLogSaysWhy) {
  Put(At("taken"), "a file where the folder should be");
  const std::string taken = sys::Utf8FromPath(At("taken"));
  const std::string missing = sys::Utf8FromPath(At("missing"));
  const std::string backslashed = missing + "/logs\\system.log";
  // What the system says when a folder would go below a file, asked the same way.
  std::error_code below_a_file;
  fs::create_directories(At("taken") / "logs", below_a_file);
  ASSERT_TRUE(below_a_file);
  const struct {
    std::string path;
    std::string reason;
    LogFolder folder = LogFolder::kConfigured;
  } cases[] = {
      {"", "日志文件路径为空"},
      {"logs/a\"b.log", "日志文件路径 logs/a\"b.log 含有双引号或控制字符，不写日志文件"},
      {"logs/a\x01\x7F.log", "日志文件路径 logs/a\\x01\\x7F.log 含有双引号或控制字符，不写日志文件"},
      {backslashed, "日志文件夹 " + sys::Utf8FromPath(sys::PathFromUtf8(backslashed)->parent_path()) +
                        " 不存在，不写日志文件：请先建立这个文件夹"},
      {taken + "/logs/system.log",
       "无法创建日志文件夹 " + sys::Utf8FromPath(*sys::PathFromUtf8(taken + "/logs")) + "：" +
           ErrorCodeText(below_a_file),
       LogFolder::kOwned},
  };
  for (const auto& c : cases) {
    const auto prepared = PrepareLogPath(c.path, c.folder);
    ASSERT_FALSE(prepared.has_value()) << c.path;
    EXPECT_EQ(prepared.error().message, c.reason) << c.path;
  }
}

// The default path is built with the platform's separator ("\\" on Windows); its folder is the
// program's own and is made however the path is written, unlike a configured one.
TEST_F(FileOutputTest, TheProgramsOwnFolderIsMadeWhateverItsSeparator) {
  const std::string path = (dir_ / "own") + "\\logs/system.log";
  const auto configured = PrepareLogPath(path, LogFolder::kConfigured);
  EXPECT_FALSE(configured.has_value());
  EXPECT_FALSE(fs::exists(At("own")));

  const auto owned = PrepareLogPath(path, LogFolder::kOwned);
  ASSERT_TRUE(owned.has_value()) << owned.error().message;
  EXPECT_TRUE(fs::is_directory(owned->parent_path()));
  fs::remove_all(owned->parent_path());
  {
    auto output = FileOutput::Open(path, 30, clock_, {}, LogFolder::kOwned);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    (*output)->Write(may6_, "one\n");
  }
  EXPECT_EQ(Read(*owned), "one\n");
}

// A failed write takes back what it wrote of its line; the cut works through the append-only
// handle that the log file is opened with.
TEST_F(FileOutputTest, AHalfLineIsTakenBackAndTheNextLineFollowsTheLastWholeOne) {
  auto file = LogFile::OpenForAppend(At("system.log"));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  ASSERT_TRUE(file->Write("whole\n").has_value());
  ASSERT_TRUE(file->Write("half a li").has_value());
  const auto taken = file->TakeBack(9);
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  ASSERT_TRUE(file->Write("next\n").has_value());
  EXPECT_FALSE(file->TakeBack(100).has_value());
  file->Close();
  EXPECT_EQ(Read(At("system.log")), "whole\nnext\n");
}

TEST_F(FileOutputTest, TheStartOfALineLeftByAKilledRunIsCutBeforeTheFirstLineOfTheNext) {
  const std::string long_start = std::string(100 * 1024, 'x');  // longer than a read chunk
  const struct {
    std::string existing;
    std::string after;
  } cases[] = {
      {"one\ntwo\nthre", "one\ntwo\nnew\n"},
      {"half", "new\n"},
      {"one\n" + long_start, "one\nnew\n"},
      {long_start + "\n", long_start + "\nnew\n"},
      {"whole\n", "whole\nnew\n"},
      {"", "new\n"},
  };
  for (const auto& c : cases) {
    Put(At("system.log"), c.existing);
    {
      auto output = Open("system.log");
      ASSERT_TRUE(output);
      output->Write(may6_, "new\n");
    }
    EXPECT_EQ(Read(At("system.log")), c.after) << c.existing.substr(0, 20);
  }
  // What was cut no longer counts towards the size limit.
  Put(At("system.log"), "12345\nhalf");
  {
    auto output = Open("system.log", FileLimits{.max_lines = 100, .max_bytes = 10});
    ASSERT_TRUE(output);
    output->Write(may6_, "new\n");
  }
  EXPECT_EQ(Names(), std::vector<std::string>{"system.log"});
  EXPECT_EQ(Read(At("system.log")), "12345\nnew\n");
}

struct LimitCase {
  const char* name;
  FileLimits limits;
  std::string existing;
  std::vector<std::string> writes;
  std::string rotated;
  std::string live;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FileLimitTest : public FileOutputTest, public testing::WithParamInterface<LimitCase> {};

// The lines and bytes already in the file count, and the line that reaches a limit goes into the
// new file.
TEST_P(FileLimitTest, RotatesBeforeTheLineThatFindsTheLimitReached) {
  const LimitCase& c = GetParam();
  if (!c.existing.empty()) Put(At("system.log"), c.existing);
  auto output = Open("system.log", c.limits);
  ASSERT_TRUE(output);
  for (const auto& line : c.writes) output->Write(may6_, line);
  EXPECT_EQ(Names(), (std::vector<std::string>{"system.2024-05-06.001.log", "system.log"}));
  EXPECT_EQ(Read(At("system.2024-05-06.001.log")), c.rotated);
  EXPECT_EQ(Read(At("system.log")), c.live);
}

constexpr std::uint64_t kNoLimit = 1'000'000;

INSTANTIATE_TEST_SUITE_P(
    Limits, FileLimitTest,
    testing::Values(
        LimitCase{
            "LinesWithExisting", {3, kNoLimit}, "p1\np2\n", {"a\n", "b\n"}, "p1\np2\na\n", "b\n"},
        LimitCase{"ExistingAlreadyAtLimit", {2, kNoLimit}, "p1\np2\n", {"a\n"}, "p1\np2\n", "a\n"},
        LimitCase{"EmbeddedLineFeedsCount",
                  {3, kNoLimit},
                  "",
                  {"a\nb\n", "c\n", "d\n"},
                  "a\nb\nc\n",
                  "d\n"},
        LimitCase{"BytesWithExisting",
                  {kNoLimit, 12},
                  "12345678\n",
                  {"xy\n", "z\n"},
                  "12345678\nxy\n",
                  "z\n"},
        LimitCase{"ExistingBytesCount", {kNoLimit, 4}, "abc\n", {"e\n"}, "abc\n", "e\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileOutputTest, RotatesWhenTheLineIsFromAnotherDay) {
  auto output = Open("system.log");
  ASSERT_TRUE(output);
  const TimePoint late = LocalAt(2024, 5, 6, 23, 59, 59);
  output->Write(late, "late\n");
  // The clock stays before midnight, so the timer is still asleep and only the line's own time
  // can rotate; the rotated name carries the clock's date.
  output->Write(late + 2s, "next day\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"system.2024-05-06.001.log", "system.log"}));
  EXPECT_EQ(Read(At("system.2024-05-06.001.log")), "late\n");
  EXPECT_EQ(Read(At("system.log")), "next day\n");
}

TEST_F(FileOutputTest, MidnightRotatesAnIdleFile) {
  const TimePoint before_midnight = LocalAt(2024, 5, 6, 23, 59, 59);
  clock_.Set(before_midnight);
  auto output = Open("system.log");
  ASSERT_TRUE(output);
  // Each time the timer is back in WaitUntil, it has finished handling the previous midnight.
  clock_.AwaitWaits(1);
  clock_.Set(LocalAt(2024, 5, 7, 0, 0, 0));
  clock_.AwaitWaits(2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"system.2024-05-07.001.log", "system.log"}));
  EXPECT_EQ(Read(At("system.2024-05-07.001.log")), "");

  // A line stamped before midnight but written after the rotation does not rotate once more.
  output->Write(before_midnight + 900ms, "queued before midnight\n");
  output->Write(LocalAt(2024, 5, 7, 12, 0, 0), "noon\n");
  EXPECT_EQ(Names().size(), 2u);
  clock_.Set(LocalAt(2024, 5, 8, 0, 0, 1));
  clock_.AwaitWaits(3);
  EXPECT_EQ(Names(), (std::vector<std::string>{"system.2024-05-07.001.log",
                                               "system.2024-05-08.001.log", "system.log"}));
  EXPECT_EQ(Read(At("system.2024-05-08.001.log")), "queued before midnight\nnoon\n");
  EXPECT_EQ(Read(At("system.log")), "");
}

struct NamingCase {
  const char* name;
  std::string live;
  std::vector<std::string> taken;
  std::string expected_rotated;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class RotatedNameTest : public FileOutputTest, public testing::WithParamInterface<NamingCase> {};

TEST_P(RotatedNameTest, TakesTheNumberAfterTheHighestTaken) {
  const NamingCase& c = GetParam();
  for (const auto& name : c.taken) Put(At(name), "");
  auto output = Open(c.live, {1, kNoLimit});
  ASSERT_TRUE(output);
  output->Write(may6_, "first\n");
  output->Write(may6_, "second\n");
  EXPECT_EQ(Read(At(c.expected_rotated)), "first\n");
  EXPECT_EQ(Read(At(c.live)), "second\n");
  for (const auto& name : c.taken) EXPECT_EQ(Read(At(name)), "") << name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, RotatedNameTest,
    testing::Values(
        NamingCase{"NoneTaken", "system.log", {}, "system.2024-05-06.001.log"},
        NamingCase{"FirstTaken", "system.log", {"system.2024-05-06.001.log"}, "system.2024-05-06.002.log"},
        // A gap is what the size cap leaves when it deletes the day's oldest files:
        // numbers go on from the highest, so that they follow the order of rotation.
        NamingCase{"GapIsLeft",
                   "system.log",
                   {"system.2024-05-06.001.log", "system.2024-05-06.003.log"},
                   "system.2024-05-06.004.log"},
        NamingCase{"AfterTheLastNumberTheFirstFree",
                   "system.log",
                   {"system.2024-05-06.002.log", "system.2024-05-06.999.log"},
                   "system.2024-05-06.001.log"},
        NamingCase{"OtherDayDoesNotCount", "system.log", {"system.2024-05-05.001.log"}, "system.2024-05-06.001.log"},
        NamingCase{"NoExtension", "system", {}, "system.2024-05-06.001.log"},
        NamingCase{"DotsInBase", "my.app.log", {}, "my.app.2024-05-06.001.log"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileOutputTest, KeepsWritingTheSameFileWhenAllNumbersAreTaken) {
  for (int number = 1; number <= 999; ++number) {
    Put(At(fmt::format("system.2024-05-06.{:03}.log", number)), "");
  }
  auto output = Open("system.log", {1, kNoLimit});
  ASSERT_TRUE(output);
  for (const char* line : {"a\n", "b\n", "c\n"}) output->Write(may6_, line);
  EXPECT_EQ(Read(At("system.log")), "a\nb\nc\n");
  EXPECT_EQ(Names().size(), 1000u);
}

TEST_F(FileOutputTest, RotatedFilesAreReadOnly) {
  auto output = Open("system.log", {1, kNoLimit});
  ASSERT_TRUE(output);
  output->Write(may6_, "a\n");
  output->Write(may6_, "b\n");
  const fs::perms rotated = fs::status(At("system.2024-05-06.001.log")).permissions();
  EXPECT_EQ(rotated & fs::perms::owner_write, fs::perms::none);
}

#ifndef _WIN32
// The live file is 0660 and a rotated one 0440, whatever the umask the agent was started with.
TEST(LogFileModes, LiveAndRotatedFilesHaveTheirBitsWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{027}, mode_t{077}}) {
    test::TempDir dir;
    ManualClock clock(LocalAt(2024, 5, 6, 10, 0, 0));
    const mode_t saved = ::umask(mask);
    auto output = FileOutput::Open(dir / "system.log", 30, clock, {1, kNoLimit});
    if (output) {
      (*output)->Write(clock.Now(), "a\n");
      (*output)->Write(clock.Now(), "b\n");  // rotates the file holding "a"
    }
    ::umask(saved);
    ASSERT_TRUE(output.has_value()) << output.error().message;
    struct stat live {}, rotated {};
    ASSERT_EQ(::stat((dir / "system.log").c_str(), &live), 0);
    ASSERT_EQ(::stat((dir / "system.2024-05-06.001.log").c_str(), &rotated), 0);
    EXPECT_EQ(live.st_mode & 0777, 0660u) << "umask " << std::oct << mask;
    EXPECT_EQ(rotated.st_mode & 0777, 0440u) << "umask " << std::oct << mask;
  }
}

// A live file that is already there keeps its bits; only a file the logger makes gets 0660.
TEST(LogFileModes, AnExistingLiveFileKeepsItsBits) {
  test::TempDir dir;
  const std::string path = dir / "system.log";
  Put(path, "old\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto file = LogFile::OpenForAppend(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  ASSERT_TRUE(file->Write("new\n").has_value());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(Read(path), "old\nnew\n");
}
#endif

struct PathCase {
  const char* name;
  std::string relative;
  bool accepted;
  std::string must_not_exist;  // relative to the temp dir
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class LogPathTest : public FileOutputTest, public testing::WithParamInterface<PathCase> {
 protected:
  // The temp dir written with "/" only (on Windows it comes with "\"), then `relative`.
  std::string Slashed(std::string_view relative) const {
    const std::u8string generic = dir_.path().generic_u8string();
    return std::string(reinterpret_cast<const char*>(generic.data()), generic.size()) + "/" +
           std::string(relative);
  }
};

TEST_P(LogPathTest, AcceptsOnlyUsablePaths) {
  const PathCase& c = GetParam();
  fs::create_directory(At("existing"));
  Put(At("plain.txt"), "");
  auto output = FileOutput::Open(Slashed(c.relative), 30, clock_);
  EXPECT_EQ(output.has_value(), c.accepted) << (output ? "" : output.error().message);
  if (c.accepted) {
    EXPECT_TRUE(fs::is_regular_file(At(c.relative)));
  }
  if (!c.must_not_exist.empty()) {
    EXPECT_FALSE(fs::exists(At(c.must_not_exist)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LogPathTest,
    testing::Values(PathCase{"Quote", "sys\"tem.log", false, "sys\"tem.log"},
                    PathCase{"ControlCharacter", "sys\x01tem.log", false, "sys\x01tem.log"},
                    PathCase{"Delete", "sys\x7ftem.log", false, "sys\x7ftem.log"},
                    PathCase{"Newline", "new\nline/system.log", false, "new\nline"},
                    PathCase{"MissingSlashDirectoryIsCreated", "new/deeper/system.log", true, ""},
                    PathCase{"MissingBackslashDirectoryIsNotCreated", "missing/sub\\system.log",
                             false, "missing"},
                    PathCase{"BackslashIntoExistingDirectory", "existing\\system.log", true, ""},
                    PathCase{"DirectoryIsAFile", "plain.txt/system.log", false, ""},
                    PathCase{"PathIsADirectory", "existing", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogSizeLimits, TheSettingInMebibytesAndTheShareOfTheLiveFile) {
  constexpr std::uint64_t kGiB = 1024 * kMebibyte;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::int64_t setting;
    std::uint64_t bytes;
  } settings[] = {
      {-5, kGiB},
      {0, kGiB},
      {1, kMebibyte},
      {1024, kGiB},
      {3000, 3000 * kMebibyte},
      {std::numeric_limits<std::int64_t>::max(), kLargest},
  };
  for (const auto& c : settings) EXPECT_EQ(TotalBytesFromMebibytes(c.setting), c.bytes) << c.setting;

  const struct {
    FileLimits limits;
    std::uint64_t live;
    std::uint64_t rotated;
  } shares[] = {
      {FileLimits{}, 256 * kMebibyte, 768 * kMebibyte},  // the default rotates at 256 MiB as ever
      {FileLimits{.max_total_bytes = kMebibyte}, 256 * 1024, 768 * 1024},
      {FileLimits{.max_total_bytes = 2 * kGiB}, 256 * kMebibyte, 1792 * kMebibyte},
      {FileLimits{.max_bytes = 10, .max_total_bytes = 400}, 10, 390},
      {FileLimits{.max_total_bytes = 400}, 100, 300},
      {FileLimits{.max_total_bytes = 3}, 1, 2},
      {FileLimits{.max_total_bytes = 0}, 1, 0},
  };
  for (const auto& c : shares) {
    EXPECT_EQ(LiveFileMaxBytes(c.limits), c.live) << c.limits.max_total_bytes;
    EXPECT_EQ(RotatedFilesMaxBytes(c.limits), c.rotated) << c.limits.max_total_bytes;
  }
}

// Ten bytes a line, numbered so that the lines kept show which files went.
std::string NumberedLine(int number) { return fmt::format("line {:04}\n", number); }

// Standard error captured from here on; given back at the end of the scope, should an assertion end
// the test early, so that the next test can capture it again.
class CapturedStderr {
 public:
  CapturedStderr() { testing::internal::CaptureStderr(); }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  ~CapturedStderr() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  std::string Take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

class FileCapTest : public FileOutputTest {
 protected:
  static constexpr std::uint64_t kLine = 10;
  // Rotates at 100 bytes (ten lines); the rotated files keep 300 bytes.
  static constexpr FileLimits kCap400{.max_total_bytes = 400};

  // Every file that counts towards the cap: "system*.log" anywhere under the directory.
  std::vector<fs::path> LogFiles() const {
    std::vector<fs::path> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      const std::string name = sys::Utf8FromPath(it->path().filename());
      std::error_code status_error;
      if (it->is_regular_file(status_error) && name.starts_with("system") && name.ends_with(".log")) {
        files.push_back(it->path());
      }
    }
    return files;
  }

  std::uint64_t TotalBytes() const {
    std::uint64_t total = 0;
    for (const auto& file : LogFiles()) {
      std::error_code error;  // a file the clean-up deletes meanwhile counts for nothing
      const std::uintmax_t size = fs::file_size(file, error);
      if (!error) total += size;
    }
    return total;
  }

  // The lines of all the log's files, in order of their numbers.
  std::vector<std::string> KeptLines() const {
    std::vector<std::string> lines;
    for (const auto& file : LogFiles()) {
      std::istringstream content(Read(file));
      for (std::string line; std::getline(content, line);) lines.push_back(line + "\n");
    }
    std::ranges::sort(lines);
    return lines;
  }

  static std::string Joined(const std::vector<std::string>& lines) {
    std::string joined;
    for (const auto& line : lines) joined += line;
    return joined;
  }

  static std::vector<std::string> LinesFrom(int first, int last) {
    std::vector<std::string> lines;
    for (int number = first; number <= last; ++number) lines.push_back(NumberedLine(number));
    return lines;
  }

  // Files that do not share the log's name; old and large, they would be the first to go if they counted.
  void PutStrangers() {
    fs::create_directories(At("notes"));
    for (const char* name : {"other.2024-05-01.001.log", "system.2024-05-01.001.txt", "notes/other.log", "notes.txt"}) {
      Put(At(name), std::string(1000, 's'));
      fs::last_write_time(At(name), std::chrono::file_clock::from_sys(may6_ - std::chrono::days(10)));
    }
  }
  void ExpectStrangersUntouched() {
    for (const char* name : {"other.2024-05-01.001.log", "system.2024-05-01.001.txt", "notes/other.log", "notes.txt"}) {
      EXPECT_EQ(Read(At(name)), std::string(1000, 's')) << name;
    }
  }
};

TEST_F(FileCapTest, AFloodOfLinesKeepsTheFilesWithinTheCapAndTheNewestLines) {
  PutStrangers();
  auto output = Open("system.log", kCap400);
  ASSERT_TRUE(output);
  for (int number = 1; number <= 1000; ++number) {
    output->Write(may6_, NumberedLine(number));
    ASSERT_LT(TotalBytes(), kCap400.max_total_bytes + kLine) << "after line " << number;
  }
  output->WaitForCleanup();
  // Three rotated files of 300 bytes and the live file's 100.
  EXPECT_EQ(KeptLines(), LinesFrom(961, 1000));
  EXPECT_EQ(Read(At("system.log")), Joined(LinesFrom(991, 1000)));
  ExpectStrangersUntouched();
}

// Files rotated within one tick of the file system's clock would tie on their times, and after
// the first deletions reused numbers no longer sort by age.
TEST_F(FileCapTest, FilesRotatedAtTheSameTimeStillGoOldestFirst) {
  const auto same_time = std::chrono::file_clock::from_sys(may6_);
  auto output = Open("system.log", kCap400);
  ASSERT_TRUE(output);
  for (int number = 1; number <= 100; ++number) {
    if (number % 10 == 1 && number > 1) fs::last_write_time(At("system.log"), same_time);  // rotated next
    output->Write(may6_, NumberedLine(number));
  }
  output->WaitForCleanup();
  EXPECT_EQ(KeptLines(), LinesFrom(61, 100));
}

TEST_F(FileCapTest, ACapBelowOneLineKeepsOnlyTheLastLine) {
  const std::string long_line = std::string(49, 'x') + "\n";
  auto output = Open("system.log", FileLimits{.max_total_bytes = 10});
  ASSERT_TRUE(output);
  for (int count = 1; count <= 20; ++count) {
    output->Write(may6_, long_line);
    // The rotated file is gone before the next line is written, not just some time later.
    ASSERT_EQ(Names(), std::vector<std::string>{"system.log"}) << "after line " << count;
    ASSERT_EQ(Read(At("system.log")), long_line) << "after line " << count;
  }
}

// With all 999 names of the day taken the live file cannot rotate at its 100 bytes; at the cap
// the day's oldest rotated file gives up its name, and the clean-up goes on from there.
TEST_F(FileCapTest, AllNamesTakenNoLongerLetsTheLiveFileGrowPastTheCap) {
  for (int number = 1; number <= 999; ++number) Put(At(fmt::format("system.2024-05-06.{:03}.log", number)), "");
  auto output = Open("system.log", kCap400);
  ASSERT_TRUE(output);
  CapturedStderr captured;
  for (int number = 1; number <= 100; ++number) {
    output->Write(may6_, NumberedLine(number));
    ASSERT_LT(fs::file_size(At("system.log")), kCap400.max_total_bytes + kLine) << "after line " << number;
    ASSERT_LT(TotalBytes(), kCap400.max_total_bytes + kLine) << "after line " << number;
  }
  output->WaitForCleanup();
  const std::string reports = captured.Take();
  EXPECT_EQ(KeptLines(), LinesFrom(61, 100));
  // One report for the day: no line is dropped.
  EXPECT_EQ(reports, "brindle 日志：无法轮转 " + sys::Utf8FromPath(At("system.log")) +
                         "：当天的 999 个文件名都已占用，日志继续写入这个文件\n");
}

// Names taken by folders cannot be freed: the live file stops at the cap and the lines that
// would take it further are dropped, which is reported once, until the next day rotates it.
TEST_F(FileCapTest, ALiveFileAloneAtTheCapDropsLinesUntilTheNextDay) {
  for (int number = 1; number <= 999; ++number)
    fs::create_directory(At(fmt::format("system.2024-05-06.{:03}.log", number)));
  auto output = Open("system.log", kCap400);
  ASSERT_TRUE(output);
  clock_.AwaitWaits(1);
  CapturedStderr captured;
  for (int number = 1; number <= 100; ++number) output->Write(may6_, NumberedLine(number));
  const std::string reports = captured.Take();
  EXPECT_EQ(Read(At("system.log")), Joined(LinesFrom(1, 40)));
  // The failed rotation, its one retry, the dropped lines.
  const std::string live = sys::Utf8FromPath(At("system.log"));
  const std::string no_name =
      "brindle 日志：无法轮转 " + live + "：当天的 999 个文件名都已占用，日志继续写入这个文件\n";
  EXPECT_EQ(reports, no_name + no_name + "brindle 日志：" + live +
                         " 的日志文件已达总量上限 400 字节，且没有能删除的旧文件：今天余下的日志行不再写入\n");

  const TimePoint may7 = LocalAt(2024, 5, 7, 0, 0, 1);
  clock_.Set(may7);
  clock_.AwaitWaits(2);
  output->Write(may7, NumberedLine(101));
  output->WaitForCleanup();
  EXPECT_EQ(Read(At("system.log")), NumberedLine(101));
  // The 400 bytes rotated at midnight were more than the rotated files may keep.
  EXPECT_FALSE(fs::exists(At("system.2024-05-07.001.log")));
}

TEST_F(FileCapTest, TheLoggerPassesTheCapOn) {
  Logger logger(clock_);
  const std::string path = dir_ / "system.log";
  // Every line rotates, and no rotated file fits beside the live one.
  logger.AddFileOutput(path, 30, LogFolder::kConfigured, FileLimits{.max_total_bytes = 4});
  for (const char* text : {"one", "two", "three"}) Log(logger, Level::kNotice, "{}", text);
  EXPECT_EQ(Names(), std::vector<std::string>{"system.log"});
  const std::string live = Read(At("system.log"));
  EXPECT_TRUE(live.ends_with("  three\n")) << live;
  EXPECT_EQ(std::ranges::count(live, '\n'), 1) << live;
}

}  // namespace
}  // namespace brindle::platform::log
