#include "platform/config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "fake_environment.h"
#include "temp_dir.h"

namespace brindle::platform::config {
namespace {

using test::FakeEnvironment;
using test::TempDir;

void WriteText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(sys::PathFromUtf8(path).value().parent_path());
  std::ofstream(sys::PathFromUtf8(path).value(), std::ios::binary) << text;
}

struct SyntaxCase {
  std::string text;
  std::string section;
  std::string key;
  std::string expected;
};

class ConfigSyntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(ConfigSyntax, ReadsTheSetting) {
  const auto& c = GetParam();
  const auto env = FakeEnvironment({{"HOME_DIR", "/home/op"}, {"EMPTY", ""}});
  auto sections = ParseText(c.text, ".", env);
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  const auto section = sections->find(c.section);
  ASSERT_NE(section, sections->end()) << "no section " << c.section;
  const auto value = section->second.find(c.key);
  ASSERT_NE(value, section->second.end()) << "no key " << c.key;
  EXPECT_EQ(value->second, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigSyntax,
    testing::Values(
        SyntaxCase{"key = value", "default", "key", "value"},
        SyntaxCase{"  HttpPort=  8080  \r\n", "default", "httpport", "8080"},
        SyntaxCase{"\xEF\xBB\xBFkey=v", "default", "key", "v"},
        SyntaxCase{"key = value # not a comment", "default", "key", "value # not a comment"},
        SyntaxCase{"key = a=b", "default", "key", "a=b"},
        SyntaxCase{"key =", "default", "key", ""},
        SyntaxCase{"key = \"quoted value\"", "default", "key", "quoted value"},
        SyntaxCase{"key = \"\"both\"\"", "default", "key", "both"},
        SyntaxCase{"key = a\"b\"", "default", "key", "a\"b\""},
        SyntaxCase{"key = \"open", "default", "key", "open"},
        SyntaxCase{"key = first\nkey = second", "default", "key", "second"},
        SyntaxCase{"# comment\n; comment\n\n   \nkey = v", "default", "key", "v"},
        SyntaxCase{"[Prod]\nmemo = A", "prod", "memo", "A"},
        SyntaxCase{"[ prod ]\nmemo = A", " prod ", "memo", "A"},
        SyntaxCase{"[prod]\na = 1\n[other]\nb = 2\n[prod]\nc = 3", "prod", "a", "1"},
        SyntaxCase{"[prod]\na = 1\n[other]\nb = 2\n[PROD]\nc = 3", "prod", "c", "3"},
        SyntaxCase{"[]\nk = v", "", "k", "v"},
        SyntaxCase{"path = ${HOME_DIR}", "default", "path", "/home/op"},
        SyntaxCase{"path = \"${HOME_DIR}\"", "default", "path", "/home/op"},
        SyntaxCase{"path = ${UNSET}", "default", "path", ""},
        SyntaxCase{"path = ${UNSET||/fallback}", "default", "path", "/fallback"},
        SyntaxCase{"path = ${EMPTY||fb}", "default", "path", "fb"},
        SyntaxCase{"path = ${HOME_DIR||fb}", "default", "path", "/home/op"},
        SyntaxCase{"path = x${HOME_DIR}", "default", "path", "x${HOME_DIR}"},
        SyntaxCase{"path = ${HOME_DIR}/x", "default", "path", "${HOME_DIR}/x"},
        SyntaxCase{"= orphan", "default", "", "orphan"}));

TEST(ConfigSyntaxErrors, InvalidLinesGiveTheExactMessage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"word", "read the content error: \"word\", should key = val"},
      {"  two words here  ", "read the content error: \"two words here\", should key = val"},
      {"include", "read the content error: \"include\", should key = val"},
      {"include a b", "read the content error: \"include a b\", should key = val"},
      {"[open", "read the content error: \"[open\", should key = val"},
      {"ok = 1\n[sec]\nbroken line", "read the content error: \"broken line\", should key = val"},
  };
  for (const auto& [text, message] : cases) {
    auto sections = ParseText(text, ".", FakeEnvironment({}));
    ASSERT_FALSE(sections.has_value()) << text;
    EXPECT_EQ(sections.error().message, message);
  }
}

TEST(ConfigInclude, MergesRelativeAbsoluteAndQuotedFiles) {
  TempDir dir;
  WriteText(dir / "conf/base.conf", "a = base\nb = base\n[prod]\nmemo = from-include\n");
  WriteText(dir / "conf/sub/abs.conf", "c = absolute\n");
  WriteText(dir / "conf/app.conf", "a = main\nb = main\ninclude base.conf\nb = after\n"
                                   "INCLUDE \"" + (dir / "conf/sub/abs.conf") + "\"\n");
  auto sections = ParseFile(dir / "conf/app.conf", FakeEnvironment({}));
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  EXPECT_EQ(sections->at("default").at("a"), "base");   // the include replaces what was read before
  EXPECT_EQ(sections->at("default").at("b"), "after");  // and later lines replace the include
  EXPECT_EQ(sections->at("default").at("c"), "absolute");
  EXPECT_EQ(sections->at("prod").at("memo"), "from-include");
}

TEST(ConfigInclude, FailuresFailTheWholeFile) {
  TempDir dir;
  WriteText(dir / "bad.conf", "not a setting\n");
  WriteText(dir / "self.conf", "include self.conf\n");
  WriteText(dir / "a.conf", "include b.conf\n");
  WriteText(dir / "b.conf", "include a.conf\n");

  WriteText(dir / "missing.conf", "include nowhere.conf\n");
  auto missing = ParseFile(dir / "missing.conf", FakeEnvironment({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("nowhere.conf"), std::string::npos) << missing.error().message;

  WriteText(dir / "uses-bad.conf", "include bad.conf\n");
  auto bad = ParseFile(dir / "uses-bad.conf", FakeEnvironment({}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "read the content error: \"not a setting\", should key = val");

  for (const char* cyclic : {"self.conf", "a.conf"}) {
    auto cycle = ParseFile(dir / cyclic, FakeEnvironment({}));
    ASSERT_FALSE(cycle.has_value()) << cyclic;
    EXPECT_NE(cycle.error().message.find("include cycle"), std::string::npos) << cycle.error().message;
  }
}

TEST(ConfigLookup, RunModeSectionFirstThenDefault) {
  auto sections = ParseText("memo = B\nonly = top\nport = 1\n[prod]\nmemo = A\nport = x\nblank =\n"
                            "[ prod ]\nonly = spaced\n[dev]\nmemo = D\n",
                            ".", FakeEnvironment({}));
  ASSERT_TRUE(sections.has_value());
  const Config prod(*sections, "prod", true);
  EXPECT_EQ(prod.String("memo"), "A");
  EXPECT_EQ(prod.String("MEMO"), "A");
  EXPECT_EQ(prod.String("only"), "top");
  EXPECT_EQ(prod.String("absent"), "");
  EXPECT_EQ(prod.Int("port").value_or(-1), 1);  // the run mode's value is no number: default's is used
  EXPECT_FALSE(prod.Int("memo").has_value());
  EXPECT_FALSE(prod.Int("absent").has_value());
  EXPECT_EQ(Config(*sections, "DEV", true).String("memo"), "D");
  EXPECT_EQ(Config(*sections, "other", true).String("memo"), "B");
}

TEST(ConfigLookup, WholeNumbers) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"42", 42},       {"-7", -7},     {"+3", 3},        {"0", 0},
      {"007", 7},       {"", {}},       {"abc", {}},      {"12abc", {}},
      {" 5", {}},       {"5 ", {}},     {"1.5", {}},      {"+-1", {}},
      {"--1", {}},      {"-", {}},      {"1_000", {}},    {"0x10", {}},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", {}},  {"-9223372036854775809", {}},
  };
  for (const auto& [text, expected] : cases) {
    const auto number = ParseInt(text);
    EXPECT_EQ(number.has_value(), expected.has_value()) << "\"" << text << "\"";
    if (number && expected) {
      EXPECT_EQ(*number, *expected) << text;
    }
  }
}

class ConfigLoad : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_.path() / "work");
    std::filesystem::current_path(dir_.path() / "work");
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  TempDir dir_;
  std::filesystem::path previous_;
};

TEST_F(ConfigLoad, WorkingDirectoryFirstThenProgramDirectory) {
  WriteText(dir_ / "app/conf/app.conf", "memo = program-dir\n");
  auto from_program_dir = Load(dir_ / "app/brindle", FakeEnvironment({}));
  ASSERT_TRUE(from_program_dir.has_value());
  EXPECT_TRUE(from_program_dir->FromFile());
  EXPECT_EQ(from_program_dir->String("memo"), "program-dir");

  WriteText(dir_ / "work/conf/app.conf", "memo = working-dir\n");
  auto from_working_dir = Load(dir_ / "app/brindle", FakeEnvironment({}));
  ASSERT_TRUE(from_working_dir.has_value());
  EXPECT_EQ(from_working_dir->String("memo"), "working-dir");
}

TEST_F(ConfigLoad, ProgramNameAsTypedIsMadeAbsoluteAgainstTheWorkingDirectory) {
  WriteText(dir_ / "app/conf/app.conf", "memo = relative\n");
  auto settings = Load("../app/brindle", FakeEnvironment({}));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->String("memo"), "relative");
}

TEST_F(ConfigLoad, NoFileGivesAnEmptyConfiguration) {
  auto settings = Load(dir_ / "app/brindle", FakeEnvironment({}));
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->FromFile());
  EXPECT_EQ(settings->String("HttpPort"), "");
  EXPECT_EQ(settings->RunMode(), "prod");
}

TEST_F(ConfigLoad, RunModeFromTheEnvironmentSelectsFileAndSection) {
  WriteText(dir_ / "work/conf/app.conf", "memo = plain\n");
  WriteText(dir_ / "work/conf/dev.app.conf", "memo = top\n[dev]\nmemo = dev-section\n");
  auto settings = Load(dir_ / "app/brindle", FakeEnvironment({{std::string(kRunModeVariable), "dev"}}));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->RunMode(), "dev");
  EXPECT_EQ(settings->String("memo"), "dev-section");
}

TEST_F(ConfigLoad, RunModeSettingNamesTheSection) {
  WriteText(dir_ / "work/conf/app.conf", "RunMode = test\nmemo = top\n[test]\nmemo = test-section\n");
  auto settings = Load(dir_ / "app/brindle", FakeEnvironment({}));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->RunMode(), "test");
  EXPECT_EQ(settings->String("memo"), "test-section");
}

TEST_F(ConfigLoad, InvalidFileIsAnError) {
  WriteText(dir_ / "work/conf/app.conf", "\xEF\xBB\xBFok = 1\njust words\n");
  auto settings = Load(dir_ / "app/brindle", FakeEnvironment({}));
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error().message, "read the content error: \"just words\", should key = val");
}

}  // namespace
}  // namespace brindle::platform::config
