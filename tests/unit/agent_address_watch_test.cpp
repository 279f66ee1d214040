#include "agent/address_watch.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <utility>

#include "default_log_capture.h"
#include "platform/log/level.h"
#include "platform/sys/files/file.h"
#include "temp_dir.h"

namespace brindle::agent {
namespace {

using platform::log::Level;
using test::TempDir;
using IpListing = std::expected<std::vector<std::string>, platform::Error>;

constexpr std::string_view kA = "http://10.0.0.1:8080";
constexpr std::string_view kB = "http://192.168.1.5:8080";
constexpr std::string_view kC = "http://172.16.3.9:8080";

IpListing Failed() { return std::unexpected(platform::Error{"getifaddrs: Cannot allocate memory"}); }

std::string Entries(std::initializer_list<std::string_view> entries) {
  std::string text;
  for (const auto entry : entries) text += (text.empty() ? "" : ",") + std::string(entry);
  return text;
}

// One call of Check: what the listing gives, what Check returns and what the file holds after.
struct Pass {
  IpListing listing;
  bool changed;
  std::optional<std::string> file;  // nothing when there is no file
};

struct LogLine {
  Level level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

void PrintTo(const LogLine& line, std::ostream* out) { *out << static_cast<int>(line.level) << " " << line.text; }

struct WatchCase {
  std::string name;
  std::optional<std::string> file_at_start;  // what start-up left in runtime/addr
  std::vector<Pass> passes;
  std::vector<LogLine> logged;  // the watch's lines, after every pass
};

void PrintTo(const WatchCase& c, std::ostream* out) { *out << c.name; }

class AddressWatchCases : public testing::TestWithParam<WatchCase> {};

TEST_P(AddressWatchCases, PublishesTheListedSetOnlyWhenItChanges) {
  const WatchCase& c = GetParam();
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "runtime");
  if (c.file_at_start) {
    ASSERT_TRUE(platform::sys::WriteFileAtomically(dir / "runtime/addr", *c.file_at_start));
  }
  test::DefaultLogCapture captured;

  std::size_t next = 0;
  AddressWatch watch(dir / "", "8080", [&]() -> IpListing { return c.passes.at(next).listing; });
  for (; next < c.passes.size(); ++next) {
    const Pass& pass = c.passes[next];
    SCOPED_TRACE(testing::Message() << "pass " << next);
    EXPECT_EQ(watch.Check(), pass.changed);
    auto file = platform::sys::ReadFile(dir / "runtime/addr");
    EXPECT_EQ(file ? std::optional(*file) : std::nullopt, pass.file);
  }

  std::vector<LogLine> logged;
  for (const auto& record : captured.Records()) {
    if (record.file.ends_with("address_watch.cpp")) logged.push_back({record.level, record.text});
  }
  EXPECT_EQ(logged, c.logged);
}

const std::vector<std::string> kListA = {"10.0.0.1"};
const std::vector<std::string> kListAB = {"10.0.0.1", "192.168.1.5"};
const std::vector<std::string> kListBA = {"192.168.1.5", "10.0.0.1"};
const std::vector<std::string> kListAC = {"10.0.0.1", "172.16.3.9"};

std::string Changed(std::string_view from, std::string_view to) {
  return "本机地址已变更：" + std::string(from) + " -> " + std::string(to);
}

const WatchCase kWatchCases[] = {
    {"Same", Entries({kA}), {{kListA, false, Entries({kA})}, {kListA, false, Entries({kA})}}, {}},
    {"Added",
     Entries({kA}),
     {{kListAB, true, Entries({kA, kB})}, {kListAB, false, Entries({kA, kB})}},
     {{Level::kInformational, Changed(Entries({kA}), Entries({kA, kB}))}}},
    {"Removed",
     Entries({kA, kB}),
     {{kListA, true, Entries({kA})}},
     {{Level::kInformational, Changed(Entries({kA, kB}), Entries({kA}))}}},
    {"ReplacedThenBack",
     Entries({kA, kB}),
     {{kListAC, true, Entries({kA, kC})}, {kListAB, true, Entries({kA, kB})}},
     {{Level::kInformational, Changed(Entries({kA, kB}), Entries({kA, kC}))},
      {Level::kInformational, Changed(Entries({kA, kC}), Entries({kA, kB}))}}},
    {"ReorderedIsTheSameSet", Entries({kA, kB}), {{kListBA, false, Entries({kA, kB})}}, {}},
    {"ListedTwiceIsTheSameSet",
     Entries({kA}),
     {{std::vector<std::string>{"10.0.0.1", "10.0.0.1"}, false, Entries({kA})}},
     {}},
    {"ChangedSetIsWrittenInListedOrder",
     Entries({kA}),
     {{kListBA, true, Entries({kB, kA})}},
     {{Level::kInformational, Changed(Entries({kA}), Entries({kB, kA}))}}},
    {"NoFileAtStartThenANetwork",
     std::nullopt,
     {{std::vector<std::string>{}, false, std::nullopt}, {kListA, true, Entries({kA})}},
     {{Level::kInformational, Changed("", Entries({kA}))}}},
    {"EmptyListKeepsTheFile",
     Entries({kA}),
     {{std::vector<std::string>{}, false, Entries({kA})}, {kListA, false, Entries({kA})}},
     {}},
    {"ListingFailureKeepsTheFile",
     Entries({kA}),
     {{Failed(), false, Entries({kA})}},
     {{Level::kWarning, "获取本机网络地址出错：getifaddrs: Cannot allocate memory"}}},
    {"ListingFailuresLoggedOncePerRun",
     Entries({kA}),
     {{Failed(), false, Entries({kA})},
      {Failed(), false, Entries({kA})},
      {Failed(), false, Entries({kA})},
      {kListA, false, Entries({kA})},
      {Failed(), false, Entries({kA})},
      {kListAB, true, Entries({kA, kB})}},
     {{Level::kWarning, "获取本机网络地址出错：getifaddrs: Cannot allocate memory"},
      {Level::kWarning, "获取本机网络地址出错：getifaddrs: Cannot allocate memory"},
      {Level::kInformational, Changed(Entries({kA}), Entries({kA, kB}))}}},
    {"UnknownTextAtStartIsReplaced",
     "http://203.0.113.7:80",
     {{kListA, true, Entries({kA})}},
     {{Level::kInformational, Changed("http://203.0.113.7:80", Entries({kA}))}}},
};

INSTANTIATE_TEST_SUITE_P(Passes, AddressWatchCases, testing::ValuesIn(kWatchCases),
                         [](const testing::TestParamInfo<WatchCase>& info) { return info.param.name; });

TEST(AddressWatch, FileEditedByHandIsLeftUntilTheSetChanges) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "runtime");
  std::vector<std::string> listed = kListA;
  AddressWatch watch(dir / "", "8080", [&] { return IpListing(listed); });
  ASSERT_TRUE(watch.Check());
  ASSERT_TRUE(platform::sys::WriteFileAtomically(dir / "runtime/addr", "http://203.0.113.7:80"));

  EXPECT_FALSE(watch.Check());
  EXPECT_EQ(platform::sys::ReadFile(dir / "runtime/addr").value_or(""), "http://203.0.113.7:80");
  listed = kListAB;
  EXPECT_TRUE(watch.Check());
  EXPECT_EQ(platform::sys::ReadFile(dir / "runtime/addr").value_or(""), Entries({kA, kB}));
}

TEST(AddressWatch, FailedWriteIsLoggedOnceAndRetried) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "runtime" / "addr");  // a directory in the way
  test::DefaultLogCapture captured;
  AddressWatch watch(dir / "", "8080", [] { return IpListing(kListA); });

  EXPECT_FALSE(watch.Check());
  EXPECT_FALSE(watch.Check());
  std::filesystem::remove(dir.path() / "runtime" / "addr");
  EXPECT_TRUE(watch.Check());
  EXPECT_EQ(platform::sys::ReadFile(dir / "runtime/addr").value_or(""), kA);
  EXPECT_FALSE(watch.Check());

  std::vector<std::pair<Level, std::string>> logged;
  for (const auto& record : captured.Records()) {
    if (record.file.ends_with("address_watch.cpp")) logged.emplace_back(record.level, record.text);
  }
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].first, Level::kError);
  EXPECT_TRUE(logged[0].second.starts_with("写入地址临时文件出错：")) << logged[0].second;
  EXPECT_EQ(logged[1], std::pair(Level::kInformational, Changed("", kA)));
}

}  // namespace
}  // namespace brindle::agent
