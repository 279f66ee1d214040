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

// Creates the parent folders, so a test can name a nested file directly. Binary mode keeps line
// endings exactly as the test gives them.
void WriteText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(sys::PathFromUtf8(path).value().parent_path());
  std::ofstream(sys::PathFromUtf8(path).value(), std::ios::binary) << text;
}

struct SyntaxCase {
  std::string text;
  // The name as stored, in lower case; settings before any header belong to "default".
  std::string section;
  std::string key;
  std::string expected;
};

class ConfigSyntax : public testing::TestWithParam<SyntaxCase> {};

TEST_P(ConfigSyntax, ReadsTheSetting) {
  const auto& c = GetParam();
  // EMPTY is set but blank while UNSET is missing; both must take the fallback after "||".
  const auto env = FakeEnvironment({{"HOME_DIR", "/home/op"}, {"EMPTY", ""}});
  auto sections = ParseText(c.text, ".", env);
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  const auto section = sections->find(c.section);
  // Each lookup is asserted before its iterator is used, since dereferencing end() is undefined.
  ASSERT_NE(section, sections->end()) << "no section " << c.section;
  const auto value = section->second.find(c.key);
  ASSERT_NE(value, section->second.end()) << "no key " << c.key;
  EXPECT_EQ(value->second, c.expected);
}

// A value is trimmed, then unquoted, then substituted, which is why "\"${HOME_DIR}\"" still yields
// /home/op. Quotes go only if the value starts with one, so "a\"b\"" keeps its own. Section names
// lose their case but not their blanks: "[ prod ]" is stored as " prod ", apart from "prod".
// Opening a section again adds to it, and within a section a repeated key takes the later value.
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
  // The message quotes the offending line without its outer blanks. An include takes exactly one
  // name, so "include" alone and "include a b" are treated like any other line without an equals
  // sign.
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
  // This file ends inside [prod], yet "b = after" behind the include must still land in "default":
  // an included file does not change the section of the file that includes it.
  WriteText(dir / "conf/base.conf", "a = base\nb = base\n[prod]\nmemo = from-include\n");
  WriteText(dir / "conf/sub/abs.conf", "c = absolute\n");
  // "base.conf" is found beside app.conf, not in the working directory. The absolute name is
  // quoted, and the keyword is accepted in upper case.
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
    EXPECT_EQ(cycle.error().message, "配置文件循环包含：" + (dir / cyclic) + " 已在读取中");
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
  EXPECT_EQ(prod.Int("memo").error().message, "\"B\" 不是有效的整数");  // neither A nor B is a number
  EXPECT_EQ(prod.Int("absent").error().message, "没有设置 absent");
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
    if (!number) {
      EXPECT_EQ(number.error().message, "\"" + text + "\" 不是有效的整数");
    }
  }
}

// Where the configuration comes from: the working directory's conf/ first, then the program's;
// the run mode from the environment (which also picks conf/<mode>.app.conf) or the file's RunMode,
// naming the section that wins.
TEST(ConfigLoad, FindsTheFileAndItsRunMode) {
  // Each file holds a different memo, so the value read back tells which file and which section
  // won. With dev from the environment, "plain" would mean the wrong file and "top" the wrong
  // section.
  const struct {
    std::string name;
    std::map<std::string, std::string> files;  // relative to the case's folder, whose work/ is the cwd
    std::string program;                       // as typed; relative to the case's folder when absolute
    std::map<std::string, std::string> environment;
    bool from_file;
    std::string run_mode;
    std::string memo;
    std::string error = {};  // when the load must fail
  } cases[] = {
      {"ProgramDirectory", {{"app/conf/app.conf", "memo = program-dir\n"}}, "/app/brindle", {}, true, "prod",
       "program-dir"},
      {"WorkingDirectoryFirst",
       {{"app/conf/app.conf", "memo = program-dir\n"}, {"work/conf/app.conf", "memo = working-dir\n"}},
       "/app/brindle", {}, true, "prod", "working-dir"},
      {"ProgramNameAsTyped", {{"app/conf/app.conf", "memo = relative\n"}}, "../app/brindle", {}, true, "prod",
       "relative"},
      {"NoFile", {}, "/app/brindle", {}, false, "prod", ""},
      {"RunModeFromTheEnvironment",
       {{"work/conf/app.conf", "memo = plain\n"}, {"work/conf/dev.app.conf", "memo = top\n[dev]\nmemo = dev-section\n"}},
       "/app/brindle", {{std::string(kRunModeVariable), "dev"}}, true, "dev", "dev-section"},
      {"RunModeSetting", {{"work/conf/app.conf", "RunMode = test\nmemo = top\n[test]\nmemo = test-section\n"}},
       "/app/brindle", {}, true, "test", "test-section"},
      {"InvalidFile", {{"work/conf/app.conf", "\xEF\xBB\xBFok = 1\njust words\n"}}, "/app/brindle", {}, true, "", "",
       "read the content error: \"just words\", should key = val"},
  };
  // The working directory belongs to the whole process, so it is saved for later tests.
  const std::filesystem::path previous = std::filesystem::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "work");
    for (const auto& [file, text] : c.files) WriteText(dir / file, text);
    std::filesystem::current_path(dir.path() / "work");
    // A leading slash places the program inside the case's folder: "/app/brindle" becomes
    // app/brindle below it. "../app/brindle" is passed as typed and resolves from work.
    const std::string program = c.program.starts_with('/') ? dir / c.program.substr(1) : c.program;
    const auto settings = Load(program, FakeEnvironment(c.environment));
    // Goes back before the assertions, which can leave the test early, and before TempDir is
    // destroyed, since Windows does not remove a directory that is in use as the current one.
    std::filesystem::current_path(previous);
    // A file that is found but invalid must make Load fail, not give the empty settings of the
    // NoFile case.
    if (!c.error.empty()) {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(settings.has_value()) << settings.error().message;
    EXPECT_EQ(settings->FromFile(), c.from_file);
    EXPECT_EQ(settings->RunMode(), c.run_mode);
    EXPECT_EQ(settings->String("memo"), c.memo);
    // No case sets this key, so it has to read as empty; Load adds no default of its own.
    EXPECT_EQ(settings->String("HttpPort"), "");
  }
}

}  // namespace
}  // namespace brindle::platform::config
