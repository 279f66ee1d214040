#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "fake_environment.h"
#include "platform/config/edit.h"
#include "platform/sys/files/file.h"
#include "temp_dir.h"

namespace brindle::platform::config {
namespace {

using test::FakeEnvironment;
using test::TempDir;

// Every variable is set, so that a value taken from the environment by mistake shows.
const Environment kEnv = FakeEnvironment({{"X", "from-env"}, {"SECRET", "from-env"}, {"", "from-env"}});

// Binary mode keeps "\n" and "\r\n" as given on Windows too. The stream is a temporary, so the
// file is closed by the end of the statement and can be read at once.
void WriteText(const std::string& path, std::string_view text) {
  std::ofstream(sys::PathFromUtf8(path).value(), std::ios::binary) << text;
}

// value() throws when the file cannot be read, so a missing file fails the test instead of passing
// for an empty one.
std::string ReadText(const std::string& path) { return sys::ReadFile(path).value(); }

// --- Values -------------------------------------------------------------------------------------

struct ValueCase {
  // What the caller wants to set, and what the reader must give back.
  std::string value;
  // The same value as spelled after the equals sign, with quotes if it needs them.
  std::string written;
};

class ConfigEditValue : public testing::TestWithParam<ValueCase> {};

// Checks the spelling first and then the round trip. The key is written as "Memo" but looked up as
// "memo", because the reader lowers key names, and it lands in "default" because no section header
// comes before it.
TEST_P(ConfigEditValue, IsWrittenSoTheReaderGivesItBack) {
  const auto& c = GetParam();
  const auto encoded = EncodeValue("Memo", c.value);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().message;
  EXPECT_EQ(*encoded, c.written);
  const auto sections = ParseText("Memo = " + *encoded + "\n", ".", kEnv);
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  EXPECT_EQ(sections->at("default").at("memo"), c.value);
}

// Quotes are added only when a value starts or ends with a blank, which the reader would otherwise
// trim: " lead" is written as "\" lead\"". Comment signs, equals signs and inner quotes need none
// once they stand after the key. A variable reference is replaced only when it is the entire
// value, so "x${X}" stays as it is, and so does " ${X}", whose leading blank is still there after
// the quotes are removed.
INSTANTIATE_TEST_SUITE_P(
    , ConfigEditValue,
    testing::Values(ValueCase{"8080", "8080"}, ValueCase{"", ""},
                    ValueCase{"https://mc.example.com/", "https://mc.example.com/"},
                    ValueCase{"#not a comment", "#not a comment"}, ValueCase{";x", ";x"},
                    ValueCase{"a=b=", "a=b="}, ValueCase{"[prod]", "[prod]"}, ValueCase{"]", "]"},
                    ValueCase{"it's", "it's"}, ValueCase{"ab\"cd", "ab\"cd"}, ValueCase{"ab\"", "ab\""},
                    ValueCase{"a  b\tc", "a  b\tc"}, ValueCase{"测试 备注", "测试 备注"},
                    ValueCase{"x${X}", "x${X}"}, ValueCase{"${X}y", "${X}y"}, ValueCase{"${X", "${X"},
                    ValueCase{"C:\\dir\\", "C:\\dir\\"}, ValueCase{"include x", "include x"},
                    ValueCase{" lead", "\" lead\""}, ValueCase{"trail ", "\"trail \""},
                    ValueCase{"\t both \f", "\"\t both \f\""}, ValueCase{" \"inner", "\" \"inner\""},
                    ValueCase{" ${X}", "\" ${X}\""}, ValueCase{"${X} ", "\"${X} \""},
                    ValueCase{" ", "\" \""}));

struct RefusedCase {
  std::string value;
  std::string message;
};

class ConfigEditRefusedValue : public testing::TestWithParam<RefusedCase> {};

TEST_P(ConfigEditRefusedValue, NamesTheKeyButNotTheValue) {
  const auto& c = GetParam();
  const auto encoded = EncodeValue("McSecret", c.value);
  ASSERT_FALSE(encoded.has_value()) << "written as " << *encoded;
  EXPECT_EQ(encoded.error().message, c.message);
  EXPECT_EQ(encoded.error().message.find(c.value), std::string::npos) << encoded.error().message;

  const SettingChange change{"McSecret", c.value};
  const auto applied = ApplySettings("mcsecret = old\n", std::span(&change, 1), ".", kEnv);
  ASSERT_FALSE(applied.has_value()) << *applied;
  EXPECT_EQ(applied.error().message, encoded.error().message);
}

INSTANTIATE_TEST_SUITE_P(
    , ConfigEditRefusedValue,
    testing::Values(RefusedCase{"sec\nret", "McSecret 的值中有换行符，无法写在一行里"},
                    RefusedCase{"secret\r", "McSecret 的值中有换行符，无法写在一行里"},
                    RefusedCase{"\"secret\"", "McSecret 的值以“\"”开头，读取时会被去掉"},
                    RefusedCase{"\"secret", "McSecret 的值以“\"”开头，读取时会被去掉"},
                    RefusedCase{"${SECRET}", "McSecret 的值形如 ${...}，读取时会被换成环境变量的值"},
                    RefusedCase{"${SECRET||fallback}", "McSecret 的值形如 ${...}，读取时会被换成环境变量的值"},
                    RefusedCase{" secret\"", "McSecret 的值首尾有空白且以“\"”结尾，写入时加的引号会把它去掉"}));

// --- Editing text -------------------------------------------------------------------------------

struct EditCase {
  std::string name;
  std::string text;
  std::vector<SettingChange> changes;
  std::string expected;  // the edited text, or the error when `fails`
  bool fails = false;
};

class ConfigEditText : public testing::TestWithParam<EditCase> {
 protected:
  // Targets for the include lines in the table. One sets memo at the top level and the other
  // inside [prod], so an include can override either place.
  void SetUp() override {
    WriteText(dir_ / "default.conf", "memo = included\n");
    WriteText(dir_ / "prod.conf", "[prod]\nmemo = included\n");
  }
  TempDir dir_;
};

TEST_P(ConfigEditText, AppliesTheChanges) {
  const auto& c = GetParam();
  const auto edited = ApplySettings(c.text, c.changes, sys::Utf8FromPath(dir_.path()), kEnv);
  if (c.fails) {
    ASSERT_FALSE(edited.has_value()) << *edited;
    EXPECT_EQ(edited.error().message, c.expected);
    for (const auto& change : c.changes) {
      EXPECT_EQ(edited.error().message.find(change.value), std::string::npos) << edited.error().message;
    }
  } else {
    ASSERT_TRUE(edited.has_value()) << edited.error().message;
    EXPECT_EQ(*edited, c.expected);
  }
}

// The spelling "Memo" shows up only in lines that are added; a line that already exists keeps its
// own key case, indent and blanks.
const std::vector<SettingChange> kMemo = {{"Memo", "new"}};

INSTANTIATE_TEST_SUITE_P(
    , ConfigEditText,
    testing::Values(
        EditCase{"KeepsIndentKeyCaseAndBlanks", "  MEMO  =  old  \nmemo2 = x\n", kMemo,
                 "  MEMO  =  new  \nmemo2 = x\n"},
        EditCase{"KeepsCrLfAndByteOrderMark",
                 "\xEF\xBB\xBFmemo = old\r\n[prod]\r\n",
                 {{"Memo", "new"}, {"HttpPort", "9"}},
                 "\xEF\xBB\xBFmemo = new\r\nHttpPort = 9\r\n[prod]\r\n"},
        EditCase{"ReplacesAQuotedValue", "memo = \"old value\"\n", {{"Memo", " padded "}}, "memo = \" padded \"\n"},
        EditCase{"FillsAnEmptyValue", "memo =\nmcapi=\n", {{"Memo", "a"}, {"McApi", "b"}}, "memo = a\nmcapi=b\n"},
        EditCase{"EmptiesAValue", "memo = old\n", {{"Memo", ""}}, "memo =\n"},
        EditCase{"AddsAnEmptyValue", "a = 1\n", {{"Memo", ""}}, "a = 1\nMemo =\n"},
        EditCase{"AddsAfterTheLastTopLevelLine", "a = 1\n# note\n\n[prod]\nb = 2\n", kMemo,
                 "a = 1\n# note\nMemo = new\n\n[prod]\nb = 2\n"},
        EditCase{"AddsAtTheEnd", "a = 1\n\n", kMemo, "a = 1\nMemo = new\n\n"},
        EditCase{"AddsWithoutALastLineEnding", "a = 1", kMemo, "a = 1\nMemo = new"},
        EditCase{"ReplacesWithoutALastLineEnding", "memo = old", kMemo, "memo = new"},
        EditCase{"AddsToAnEmptyText", "", kMemo, "Memo = new\n"},
        EditCase{"AddsBeforeALeadingSection", "\xEF\xBB\xBF\r\n[prod]\r\n", kMemo,
                 "\xEF\xBB\xBFMemo = new\r\n\r\n[prod]\r\n"},
        EditCase{"ChangesEveryTopLevelLine", "memo = a\nx = 1\nMemo = b\n[dev]\n[Default]\nmemo = c\n", kMemo,
                 "memo = new\nx = 1\nMemo = new\n[dev]\n[Default]\nmemo = new\n"},
        EditCase{"ChangesTheRunModeSection", "memo = a\n[Prod]\nMEMO=b\n[dev]\nmemo = c\n", kMemo,
                 "memo = new\n[Prod]\nMEMO=new\n[dev]\nmemo = c\n"},
        EditCase{"FollowsTheRunModeSetting", "RunMode = dev\n[dev]\nmemo = b\n[prod]\nmemo = c\n", kMemo,
                 "RunMode = dev\n[dev]\nmemo = new\n[prod]\nmemo = c\n"},
        EditCase{"FollowsANewRunMode",
                 "memo = a\n[dev]\nmemo = b\n",
                 {{"RunMode", "dev"}, {"Memo", "new"}},
                 "memo = new\nRunMode = dev\n[dev]\nmemo = new\n"},
        EditCase{"LeavesCommentsAndLookAlikes", "# memo = x\n; memo = y\nmemo2 = z\nxmemo = w\n[dev]\nmemo = v\n",
                 kMemo, "# memo = x\n; memo = y\nmemo2 = z\nxmemo = w\nMemo = new\n[dev]\nmemo = v\n"},
        EditCase{"OverridesAnEarlierInclude", "include default.conf\nmemo = a\n", kMemo,
                 "include default.conf\nmemo = new\n"},
        EditCase{"AddsAfterAnInclude", "include default.conf\n[dev]\n", kMemo,
                 "include default.conf\nMemo = new\n[dev]\n"},
        EditCase{"RefusesWhatALaterIncludeOverrides", "memo = a\ninclude default.conf\n", kMemo,
                 "无法设置 Memo：[default] 节仍会给出另一个值（被包含的文件在那里设置了它）", true},
        EditCase{"RefusesWhatAnIncludedRunModeSectionOverrides", "memo = a\n[dev]\ninclude prod.conf\n", kMemo,
                 "无法设置 Memo：[prod] 节仍会给出另一个值（被包含的文件在那里设置了它）", true},
        EditCase{"RefusesATextTheReaderRefuses", "memo = a\nword\n", kMemo,
                 "read the content error: \"word\", should key = val", true},
        EditCase{"RefusesAnEmptyKey", "", {{"", "v1"}}, "设置名 \"\" 为空或首尾有空白", true},
        EditCase{"RefusesAKeyWithBlanksAround", "", {{"Memo ", "v1"}}, "设置名 \"Memo \" 为空或首尾有空白", true},
        EditCase{"RefusesAKeyWithEquals", "", {{"a=b", "v1"}}, "设置名 \"a=b\" 中有“=”", true},
        EditCase{"RefusesAKeyWithALineBreak", "", {{"a\nb", "v1"}}, "要写入的设置名中有换行符", true},
        EditCase{"RefusesAKeyStartingASection", "", {{"[a", "v1]"}}, "设置名 \"[a\" 会被读成注释或节名", true},
        EditCase{"RefusesAKeyStartingAComment", "", {{"#a", "v1"}}, "设置名 \"#a\" 会被读成注释或节名", true},
        EditCase{"RefusesAKeyGivenTwice", "", {{"Memo", "v1"}, {"MEMO", "v2"}}, "设置 MEMO 出现了两次", true}),
    [](const testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// --- Editing the file ---------------------------------------------------------------------------

constexpr std::string_view kSample = "# sample\nmemo =\nHttpPort = 8080\n";

class ConfigEditFile : public testing::Test {
 protected:
  // Runs the edit with kSample as the text to start from when the file is missing or cannot be
  // parsed.
  std::expected<EditOutcome, Error> Edit(const std::vector<SettingChange>& changes) {
    return EditFile(path_, kSample, changes, kEnv);
  }
  TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and this one is
  // computed from the directory.
  const std::string path_ = dir_ / "app.conf";
};

TEST_F(ConfigEditFile, MissingFileStartsFromTheSample) {
  const auto outcome = Edit({{"HttpPort", "9000"}, {"McAddr", "https://mc/"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->start, EditOutcome::Start::kSampleForMissing);
  EXPECT_TRUE(outcome->changed);
  // HttpPort has a line in the sample and is replaced in place; McAddr has none and is added at
  // the end.
  EXPECT_EQ(ReadText(path_), "# sample\nmemo =\nHttpPort = 9000\nMcAddr = https://mc/\n");
}

TEST_F(ConfigEditFile, RefusedFileIsKeptAsideAndReplacedByTheSample) {
  WriteText(path_, "memo = mine\nnot a setting\n");
  // A copy kept from an earlier run is overwritten, so the .bad file holds the content that was
  // refused last.
  WriteText(path_ + ".bad", "an older one");
  const auto outcome = Edit({{"Memo", "x"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->start, EditOutcome::Start::kSampleForUnreadable);
  EXPECT_TRUE(outcome->changed);
  EXPECT_EQ(ReadText(path_ + ".bad"), "memo = mine\nnot a setting\n");
  // Nothing is rescued from the refused file: "memo = mine" survives only in the .bad copy.
  EXPECT_EQ(ReadText(path_), "# sample\nmemo = x\nHttpPort = 8080\n");
}

TEST_F(ConfigEditFile, ExistingFileIsUpdatedOrLeftAlone) {
  WriteText(path_, "memo = old\r\n");
  auto outcome = Edit({{"Memo", "new"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->start, EditOutcome::Start::kExisting);
  EXPECT_TRUE(outcome->changed);
  EXPECT_EQ(ReadText(path_), "memo = new\r\n");

  // Rewriting would replace the file by a new one: the same file means it was not written.
  const auto before = std::filesystem::last_write_time(dir_.path() / "app.conf");
  // Moving the time back an hour makes a rewrite visible even where the file system keeps coarse
  // timestamps.
  std::filesystem::last_write_time(dir_.path() / "app.conf", before - std::chrono::hours(1));
  // The key differs only in case and the value is already there, so no edit is needed.
  outcome = Edit({{"MEMO", "new"}});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->start, EditOutcome::Start::kExisting);
  EXPECT_FALSE(outcome->changed);
  EXPECT_EQ(std::filesystem::last_write_time(dir_.path() / "app.conf"), before - std::chrono::hours(1));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "app.conf.bad"));
}

TEST_F(ConfigEditFile, FailedEditLeavesTheFileAsItWas) {
  WriteText(dir_ / "more.conf", "memo = included\n");
  const std::string text = "memo = old\ninclude more.conf\n";
  WriteText(path_, text);
  const struct {
    std::vector<SettingChange> changes;
    std::string message;
  } cases[] = {
      {{{"Memo", "new"}},
       "无法修改 " + path_ + "：无法设置 Memo：[default] 节仍会给出另一个值（被包含的文件在那里设置了它）"},
      {{{"HttpPort", "1"}, {"Memo", "${X}"}},
       "无法修改 " + path_ + "：Memo 的值形如 ${...}，读取时会被换成环境变量的值"},
  };
  for (const auto& c : cases) {
    const auto outcome = Edit(c.changes);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(ReadText(path_), text);
  }
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()),
      2);
}

TEST_F(ConfigEditFile, AFolderInPlaceOfTheFileIsRefused) {
  std::filesystem::create_directories(dir_.path() / "app.conf");
  const auto outcome = Edit({{"Memo", "x"}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "无法打开 " + path_ + "：这是一个文件夹");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "app.conf"));
}

// The installer's check before it changes anything: the same outcome, error and text as the
// edit itself, and nothing written.
TEST_F(ConfigEditFile, APlanSaysWhatTheEditWouldDoAndWritesNothing) {
  WriteText(dir_ / "more.conf", "memo = included\n");
  const std::string refused = "memo = old\ninclude more.conf\n";
  const struct {
    std::string text;  // empty: no file
    std::vector<SettingChange> changes;
  } cases[] = {
      {"", {{"Memo", "x"}}},
      {"memo = old\nnot a setting\n", {{"Memo", "x"}}},
      {"memo = old\r\n", {{"Memo", "new"}}},
      {"memo = old\r\n", {{"Memo", "old"}}},
      {refused, {{"Memo", "new"}}},
  };
  for (const auto& c : cases) {
    // The cases share one directory, so what the previous edit left must go before the next one
    // starts.
    std::filesystem::remove(dir_.path() / "app.conf");
    std::filesystem::remove(dir_.path() / "app.conf.bad");
    if (!c.text.empty()) WriteText(path_, c.text);
    // The plan has to come before the edit: the next two checks need the file as the case set it
    // up, and both calls must start from the same content.
    const auto plan = PlanEdit(path_, kSample, c.changes, kEnv);
    EXPECT_EQ(sys::ReadFile(path_).value_or("<none>"), c.text.empty() ? "<none>" : c.text) << c.text;
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "app.conf.bad")) << c.text;
    const auto outcome = Edit(c.changes);
    // Success or failure must agree before the results are compared, because outcome is
    // dereferenced below on the strength of plan.
    ASSERT_EQ(plan.has_value(), outcome.has_value()) << c.text;
    if (!plan) {
      EXPECT_EQ(plan.error().message, outcome.error().message);
      continue;
    }
    EXPECT_EQ(plan->outcome.start, outcome->start) << c.text;
    EXPECT_EQ(plan->outcome.changed, outcome->changed) << c.text;
    // Holds for an edit that changes nothing as well: the planned text is then the text already in
    // the file.
    EXPECT_EQ(plan->text, ReadText(path_)) << c.text;
  }
}

#ifdef BRINDLE_SOURCE_DIR
// The installer writes the operator's settings into the shipped sample.
TEST_F(ConfigEditFile, ShippedSampleTakesTheInstallerSettings) {
  const std::string sample = ReadText(std::string(BRINDLE_SOURCE_DIR) + "/conf/app.conf");
  // The keys are in upper case on purpose: they must find the sample's lines whatever their case,
  // and those lines must keep their own spelling.
  const std::vector<SettingChange> changes = {{"MCADDR", "https://mc.test/"},
                                              {"MCSECRET", "s3 cr#t"},
                                              {"MCAPI", "acl"},
                                              {"MEMO", "前台 PC"},
                                              {"HTTPPORT", "9000"}};
  const auto outcome = EditFile(path_, sample, changes, kEnv);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  const auto sections = ParseFile(path_, kEnv);
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  // Reading through Config with the file's own run mode tests the values a program would get, not
  // just the text that was written.
  const Config config(*sections, FileRunMode(*sections), true);
  for (const auto& change : changes) EXPECT_EQ(config.String(change.key), change.value) << change.key;
  // Only the lines of those settings differ.
  std::string expected = sample;
  // Each search text includes its line ending, so "memo =\n" matches only a line with an empty
  // value. MCAPI is not listed because its line must come out unchanged, which requires the sample
  // to say acl already.
  for (const auto& [from, to] : std::map<std::string, std::string>{
           {"mcaddr = https://mc.example.com/\n", "mcaddr = https://mc.test/\n"},
           {"mcsecret = ${BRINDLE_MC_SECRET}\n", "mcsecret = s3 cr#t\n"},
           {"memo =\n", "memo = 前台 PC\n"},
           {"HttpPort = 8080\n", "HttpPort = 9000\n"}}) {
    const auto at = expected.find(from);
    // Stops with the missing line named when the shipped sample no longer contains it; replace
    // would otherwise throw.
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  }
  EXPECT_EQ(ReadText(path_), expected);
}
#endif

}  // namespace
}  // namespace brindle::platform::config
