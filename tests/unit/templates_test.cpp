#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/sys/files/file.h"
#include "platform/templates/template.h"
#include "platform/templates/template_set.h"
#include "temp_dir.h"

namespace brindle::platform::templates {
namespace {

const std::string kScriptBreak = "</script><script>alert(1)</script>";
const std::string kInvalidUtf8 = "\xff\xfe";
const std::string kNul = std::string("a\0b", 3);
const std::string kLineSeparator = "\xE2\x80\xA8";

std::string RenderWith(std::string_view text, const TemplateData& data) {
  auto parsed = ParseTemplate("t.html", text);
  EXPECT_TRUE(parsed.has_value()) << text << " -> " << (parsed ? "" : parsed.error().message);
  if (!parsed) return "<parse failed>";
  auto rendered = Render(*parsed, data);
  EXPECT_TRUE(rendered.has_value());
  return rendered.value_or("<render failed>");
}

std::string RenderValue(std::string_view text, const Value& value) { return RenderWith(text, {{"v", value}}); }

struct EscapeCase {
  std::string value;
  std::string expected;
};

void ExpectAll(std::string_view text, const std::vector<EscapeCase>& cases) {
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(RenderValue(text, value), expected) << "template " << text << " value " << value;
  }
}

TEST(EscapeTest, TextRcdataAndQuotedAttributes) {
  const std::vector<EscapeCase> cases{
      {kScriptBreak, "&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onmouseover=\"x", "&#34; onmouseover=&#34;x"},
      {"' onclick='x", "&#39; onclick=&#39;x"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"<!--", "&lt;!--"},
      {"]]>", "]]&gt;"},
      {"&amp;", "&amp;amp;"},
      {kLineSeparator, kLineSeparator},
      {kInvalidUtf8, kInvalidUtf8},
      {kNul,
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const std::string_view text : {"<<<.v>>>", "<title><<<.v>>></title>", "<textarea><<<.v>>></textarea>",
                                      "<p title=\"<<<.v>>>\">", "<p title='<<<.v>>>'>"}) {
    std::vector<EscapeCase> wrapped;
    const std::string_view open_tag = text.substr(0, text.find("<<<"));
    const std::string_view close_tag = text.substr(text.find(">>>") + 3);
    for (const auto& [value, expected] : cases) {
      wrapped.push_back({value, std::string(open_tag) + expected + std::string(close_tag)});
    }
    ExpectAll(text, wrapped);
  }
}

TEST(EscapeTest, UnquotedAttribute) {
  ExpectAll("<p title=<<<.v>>>>", {
                                      {"\" onmouseover=\"x", "<p title=&#34;&#32;onmouseover&#61;&#34;x>"},
                                      {"a\tb\nc\fd\re`f", "<p title=a&#9;b&#10;c&#12;d&#13;e&#96;f>"},
                                      {"' onclick='x", "<p title=&#39;&#32;onclick&#61;&#39;x>"},
                                      {"x>", "<p title=x&gt;>"},
                                      {"", "<p title=\"\">"},
                                  });
  // Only an empty value at the start of the attribute needs the quotes.
  EXPECT_EQ(RenderValue("<p title=a<<<.v>>>>", ""), "<p title=a>");
}

TEST(EscapeTest, UrlAttributeStart) {
  ExpectAll("<a href=\"<<<.v>>>\">",
            {
                {"javascript:alert(1)", "<a href=\"#ZgotmplZ\">"},
                {" JaVaScRiPt:x", "<a href=\"#ZgotmplZ\">"},
                {"\x01java\tscript:x", "<a href=\"#ZgotmplZ\">"},
                {"data:text/html,<b>", "<a href=\"#ZgotmplZ\">"},
                {"vbscript:x", "<a href=\"#ZgotmplZ\">"},
                {"HTTPS://x.test/a b?q=\"1\"&r='2'", "<a href=\"HTTPS://x.test/a%20b?q=%221%22&amp;r=%272%27\">"},
                {"mailto:a@b.test", "<a href=\"mailto:a@b.test\">"},
                {"/path:x?y#z", "<a href=\"/path:x?y#z\">"},
                {"100%25 %zz", "<a href=\"100%25%20%25zz\">"},
                {kScriptBreak, "<a href=\"%3C/script%3E%3Cscript%3Ealert(1)%3C/script%3E\">"},
                {"\" onmouseover=\"x", "<a href=\"%22%20onmouseover=%22x\">"},
                {kInvalidUtf8, "<a href=\"%FF%FE\">"},
            });
  ExpectAll("<img src=<<<.v>>>>", {
                                      {"a=b c", "<img src=a&#61;b%20c>"},
                                      {"javascript:x", "<img src=#ZgotmplZ>"},
                                  });
}

TEST(EscapeTest, UrlAttributeLaterPart) {
  ExpectAll("<form action='/s?q=<<<.v>>>'>",
            {
                {"a&b=c d/\xC3\xA9", "<form action='/s?q=a%26b%3Dc%20d%2F%C3%A9'>"},
                {"javascript:alert(1)", "<form action='/s?q=javascript%3Aalert%281%29'>"},
                {"' onclick='x", "<form action='/s?q=%27%20onclick%3D%27x'>"},
            });
}

TEST(EscapeTest, ScriptValue) {
  ExpectAll(
      "<script>var x = <<<.v>>>;</script>",
      {
          {kScriptBreak,
           "<script>var x = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
          {"\" onmouseover=\"x", "<script>var x = \"\\\" onmouseover=\\\"x\";</script>"},
          {"' onclick='x", "<script>var x = \"\\u0027 onclick=\\u0027x\";</script>"},
          {kLineSeparator + "\xE2\x80\xA9", "<script>var x = \"\\u2028\\u2029\";</script>"},
          {"<!--]]>&amp;", "<script>var x = \"\\u003c!--]]\\u003e\\u0026amp;\";</script>"},
          {"a\\b\n\r\t\x01", "<script>var x = \"a\\\\b\\n\\r\\t\\u0001\";</script>"},
          {kInvalidUtf8 + "\xC0\xAF", "<script>var x = \"\\ufffd\\ufffd\\ufffd\\ufffd\";</script>"},
          {kNul, "<script>var x = \"a\\u0000b\";</script>"},
          {"\xC3\xA9", "<script>var x = \"\xC3\xA9\";</script>"},
      });
  EXPECT_EQ(RenderValue("<script>f(<<<.v>>>)</script>", "${x}"), "<script>f(\"\\u0024{x}\")</script>");
  EXPECT_EQ(RenderValue("<script>f(<<<.v>>>)</script>", true), "<script>f(true)</script>");
  EXPECT_EQ(RenderValue("<script>f(<<<.v>>>)</script>", false), "<script>f(false)</script>");
  EXPECT_EQ(RenderWith("<script>f(<<<.v>>>)</script>", {}), "<script>f(\"\")</script>");
  // A division is a value position; the scanner must not mistake it for a regular expression.
  EXPECT_EQ(RenderValue("<script>x = a / <<<.v>>>;</script>", "1"), "<script>x = a / \"1\";</script>");
}

TEST(EscapeTest, ScriptString) {
  ExpectAll(
      "<script>var x = '<<<.v>>>';</script>",
      {
          {kScriptBreak,
           "<script>var x = '\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e';</script>"},
          {"' onclick='x", "<script>var x = '\\u0027 onclick=\\u0027x';</script>"},
          {"t/", "<script>var x = 't\\/';</script>"},
      });
  EXPECT_EQ(RenderValue("<script>s = \"<<<.v>>>\"</script>", "\"x"), "<script>s = \"\\\"x\"</script>");
  EXPECT_EQ(RenderValue("<script>s = `<<<.v>>>`</script>", "${x}`"), "<script>s = `\\u0024{x}\\u0060`</script>");
  EXPECT_EQ(RenderValue("<script>s = `a${b}<<<.v>>>`</script>", "$"), "<script>s = `a${b}\\u0024`</script>");
  EXPECT_EQ(RenderValue("<script>s = '<<<.v>>>'</script>", true), "<script>s = 'true'</script>");
  EXPECT_EQ(RenderWith("<script>s = '<<<.v>>>'</script>", {}), "<script>s = ''</script>");
  EXPECT_EQ(RenderValue("<script>r = /'/; s = '<<<.v>>>'</script>", "x"), "<script>r = /'/; s = 'x'</script>");
}

TEST(EscapeTest, EventHandlerAttribute) {
  ExpectAll("<b onclick=\"f(<<<.v>>>)\">",
            {
                {"\" onmouseover=\"x", "<b onclick=\"f(&#34;\\&#34; onmouseover=\\&#34;x&#34;)\">"},
                {"');alert(1)//", "<b onclick=\"f(&#34;\\u0027);alert(1)\\/\\/&#34;)\">"},
            });
  ExpectAll("<b onclick=\"f('<<<.v>>>')\">", {{"');alert(1)//", "<b onclick=\"f('\\u0027);alert(1)\\/\\/')\">"}});
  // The handler's quotes are HTML references here; they still open a JS string once decoded.
  ExpectAll("<b onclick=\"f(&#39;<<<.v>>>&#39;)\">", {{"x y", "<b onclick=\"f(&#39;x y&#39;)\">"}});
  ExpectAll("<b onclick=\"a &amp;&amp; b &grave;<<<.v>>>&grave;\">",
            {{"${x}", "<b onclick=\"a &amp;&amp; b &grave;\\u0024{x}&grave;\">"}});
  ExpectAll("<b onclick=\"a && f(<<<.v>>>)\">", {{"x", "<b onclick=\"a && f(&#34;x&#34;)\">"}});
  ExpectAll("<b onclick=f(<<<.v>>>)>", {{"a b", "<b onclick=f(&#34;a&#32;b&#34;)>"}});
}

TEST(TemplateTest, IfElseNestingAndTruth) {
  const std::string_view text = "<<<if .a>>>A<<<if .b>>>B<<<else>>>b<<<end>>><<<else>>>n<<<end>>>.";
  struct Case {
    TemplateData data;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{}, "n."},
      {{{"a", false}}, "n."},
      {{{"a", ""}}, "n."},
      {{{"a", true}}, "Ab."},
      {{{"a", "x"}, {"b", false}}, "Ab."},
      {{{"a", "x"}, {"b", "0"}}, "AB."},
      {{{"a", true}, {"b", true}}, "AB."},
  };
  for (const auto& [data, expected] : cases) EXPECT_EQ(RenderWith(text, data), expected);
  EXPECT_EQ(RenderWith("x<<<if .a>>>y<<<end>>>z", {}), "xz");
}

TEST(TemplateTest, DelimitersBlanksAndBooleans) {
  EXPECT_EQ(RenderWith("<<< .a >>>|<<<\tif .b\t>>>t<<< end >>>", {{"a", "1"}, {"b", true}}), "1|t");
  EXPECT_EQ(RenderWith("<<<.a>>>,<<<.b>>>", {{"a", true}, {"b", false}}), "true,false");
  auto parsed = ParseTemplate("c.html", "<p>{{ .a }}</p>{{if .a}}!{{end}}", "{{", "}}");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(Render(*parsed, {{"a", "<x>"}}).value_or(""), "<p>&lt;x&gt;</p>!");
}

TEST(TemplateTest, ParseErrorsCarryLineAndReason) {
  struct Case {
    std::string text;
    std::size_t line;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a\n<<<.v", 2, "views/x.html 第 2 行：动作缺少结束分隔符 >>>"},
      {"<<<.v>>>\n<<<foo>>>", 2, "views/x.html 第 2 行：未知的动作 'foo'"},
      {"<<<. v>>>", 1, "views/x.html 第 1 行：未知的动作 '. v'"},
      {"x\n\n<<<end>>>", 3, "views/x.html 第 3 行：end 前面没有对应的 if"},
      {"<<<else>>>", 1, "views/x.html 第 1 行：else 前面没有对应的 if"},
      {"\n<<<if .a>>>\nx", 2, "views/x.html 第 2 行：if 缺少对应的 end"},
      {"<<<if .a>>>x<<<else>>>y<<<else>>>z<<<end>>>", 1, "views/x.html 第 1 行：同一个 if 中有第二个 else"},
      {"<<<if a>>>x<<<end>>>", 1, "views/x.html 第 1 行：if 后面应是一个值名，如 .name"},
      {"<p>\n<a<<<.v>>>>", 2, "views/x.html 第 2 行：值不能放在标签名中"},
      {"</<<<.v>>>>", 1, "views/x.html 第 1 行：值不能放在标签名中"},
      {"<a <<<.v>>>=\"x\">", 1, "views/x.html 第 1 行：值不能放在属性名中"},
      {"<a\nhr<<<.v>>>ef=\"x\">", 2, "views/x.html 第 2 行：值不能放在属性名中"},
      {"<!--\n<<<.v>>> -->", 2, "views/x.html 第 2 行：值不能放在 HTML 注释中"},
      {"<!doctype <<<.v>>>>", 1, "views/x.html 第 1 行：值不能放在 HTML 注释中"},
      {"<script>\n// <<<.v>>>\n</script>", 2, "views/x.html 第 2 行：值不能放在 JS 注释中"},
      {"<script>/* <<<.v>>> */</script>", 1, "views/x.html 第 1 行：值不能放在 JS 注释中"},
      {"<script>x = /a<<<.v>>>/;</script>", 1, "views/x.html 第 1 行：值不能放在 JS 正则表达式中"},
      {"<script>x = a /<<<.v>>></script>", 1, "views/x.html 第 1 行：值不能紧跟在 JS 中的“/”后面"},
      {"<script>x = '\\<<<.v>>>'</script>", 1, "views/x.html 第 1 行：值不能紧跟在 JS 字符串中的反斜杠后面"},
      {"<script>x = `$<<<.v>>>`</script>", 1, "views/x.html 第 1 行：值不能紧跟在 JS 模板字符串中的“$”后面"},
      {"<script>x = '</scr<<<.v>>>'</script>", 1, "views/x.html 第 1 行：值不能放在可能构成结束标签的文字中"},
      {"<style>p { color: <<<.v>>> }</style>", 1, "views/x.html 第 1 行：不支持在 <style> 元素中插入值"},
      {"<p style=\"color: <<<.v>>>\">", 1, "views/x.html 第 1 行：不支持在 style 属性中插入值"},
      {"<iframe srcdoc=\"<<<.v>>>\">", 1, "views/x.html 第 1 行：不支持在 srcdoc 属性中插入值"},
      {"<a href=\"<<<.v>>>:x\">", 1, "views/x.html 第 1 行：URL 开头的值后面紧跟“:”，可能构成协议名"},
      {"<b onclick=\"f(&#39<<<.v>>>)\">", 1, "views/x.html 第 1 行：值不能放在字符引用中"},
      {"<b onclick=\"f(&#39)\">", 1, "views/x.html 第 1 行：事件处理属性中的字符引用缺少“;”"},
      {"<<<if .a>>><a href=\"<<<else>>><b><<<end>>>", 1,
       "views/x.html 第 1 行：if 的各个分支结束时处在不同的 HTML 上下文中"},
      // Branches that end inside different words: "retur" + "n" makes "return", after which "/"
      // starts a regular expression, but "x" + "n" makes a name, after which it divides.
      {"<script><<<if .a>>>retur<<<else>>>x<<<end>>>n /'/; s = '<<<.v>>>'</script>", 1,
       "views/x.html 第 1 行：if 的各个分支结束时处在不同的 HTML 上下文中"},
  };
  for (const auto& [text, line, message] : cases) {
    auto parsed = ParseTemplate("views/x.html", text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().message, message) << text;
    EXPECT_EQ(parsed.error().position, line) << text;
    EXPECT_EQ(parsed.error().kind, ErrorKind::kGeneral) << text;
  }

  // An error of the whole template has no line to name.
  const auto no_delimiter = ParseTemplate("views/x.html", "x", "", ">>>");
  ASSERT_FALSE(no_delimiter.has_value());
  EXPECT_EQ(no_delimiter.error().message, "views/x.html：模板分隔符为空");
  EXPECT_EQ(no_delimiter.error().position, 0U);
}

TEST(TemplateTest, ValuesInScriptAndStyleEndTagsAreStillTracked) {
  // After </script> and </style> the scanner is back in plain text, so values there are allowed.
  EXPECT_EQ(RenderValue("<script>a()</script ><<<.v>>><style>p{}</STYLE><<<.v>>>", "<"),
            "<script>a()</script >&lt;<style>p{}</STYLE>&lt;");
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

TEST(TemplateTest, HostileValuesNeverChangeTheDocumentStructure) {
  const std::string_view page =
      "<html><head><title><<<.v>>></title></head><body>\n"
      "<p class=\"c\"><<<.v>>></p>\n"
      "<a href=\"<<<.v>>>\" title='<<<.v>>>' data-x=<<<.v>>>>link</a>\n"
      "<a href=\"/s?q=<<<.v>>>\">q</a><img src=<<<.v>>>>\n"
      "<button onclick=\"f(<<<.v>>>, '<<<.v>>>')\">b</button>\n"
      "<textarea><<<.v>>></textarea>\n"
      "<script>var a = <<<.v>>>; var b = \"<<<.v>>>\"; var c = `<<<.v>>>`;</script>\n"
      "</body></html>";
  const std::string harmless = RenderValue(page, "x");
  for (const std::string& hostile : {kScriptBreak, std::string("\" onmouseover=\"x"), std::string("' onclick='x"),
                                     std::string("javascript:alert(1)"), std::string(" JaVaScRiPt:x"),
                                     std::string("data:text/html,<script>x</script>"), kLineSeparator,
                                     std::string("<!--"), std::string("]]>"), std::string("&amp;"), kInvalidUtf8, kNul,
                                     std::string("${x}`"), std::string("</title></textarea>"), std::string("a b=c>")}) {
    const std::string rendered = RenderValue(page, hostile);
    // Tags, script elements and quoted attribute values are what a value must not add or end.
    for (const std::string_view marker : {"<", ">", "<script", "</script", "=\"", "='"}) {
      EXPECT_EQ(Count(rendered, marker), Count(harmless, marker)) << "marker " << marker << " value " << hostile;
    }
  }
}

TEST(TemplateSetTest, LoadsTplAndHtmlFilesByRelativeName) {
  test::TempDir dir;
  ASSERT_TRUE(sys::WriteFileAtomically(dir / "index.html", "<p><<<.v>>></p>").has_value());
  std::filesystem::create_directories(dir.path() / "index");
  // js.html is plain JavaScript, so it starts in script context.
  ASSERT_TRUE(sys::WriteFileAtomically(dir / "index/js.html", "var x = <<<.v>>>;").has_value());
  ASSERT_TRUE(sys::WriteFileAtomically(dir / "mail.tpl", "Hi <<<.v>>>").has_value());
  ASSERT_TRUE(sys::WriteFileAtomically(dir / "notes.txt", "<<<broken").has_value());

  auto set = TemplateSet::Load(dir.path(), "<<<", ">>>");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->Size(), 3U);
  EXPECT_NE(set->Find("index.html"), nullptr);
  EXPECT_NE(set->Find("mail.tpl"), nullptr);
  EXPECT_EQ(set->Find("notes.txt"), nullptr);
  EXPECT_EQ(set->Render("index/js.html", {{"v", "<"}}).value_or(""), "var x = \"\\u003c\";");
  EXPECT_EQ(set->Render("mail.tpl", {{"v", "<b>"}}).value_or(""), "Hi &lt;b&gt;");

  auto missing = set->Render("nope.html", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNoSuchTemplate);
  EXPECT_EQ(missing.error().message, "没有名为 nope.html 的模板");
}

TEST(TemplateSetTest, MissingDirectoryIsAnEmptySet) {
  test::TempDir dir;
  auto set = TemplateSet::Load(dir.path() / "absent", "<<<", ">>>");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->Size(), 0U);
}

#ifndef _WIN32
// A folder that cannot even be looked at is no missing one; the system says why.
TEST(TemplateSetTest, FolderThatCannotBeLookedAtFailsWithTheSystemsReason) {
  test::TempDir dir;
  const std::filesystem::path views = dir.path() / std::string(300, 'v');  // longer than a name may be
  auto set = TemplateSet::Load(views, "<<<", ">>>");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message, sys::Utf8FromPath(views) + "：无法访问模板文件夹：" +
                                     ErrorCodeText(std::make_error_code(std::errc::filename_too_long)));
  EXPECT_EQ(set.error().position, 0U);
}
#endif

TEST(TemplateSetTest, ParseFailureNamesFileAndLine) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bad");
  ASSERT_TRUE(sys::WriteFileAtomically(dir / "ok.html", "fine").has_value());
  ASSERT_TRUE(sys::WriteFileAtomically(dir / "bad/broken.tpl", "line one\n<a <<<.v>>>>").has_value());
  auto set = TemplateSet::Load(dir.path(), "<<<", ">>>");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message, "bad/broken.tpl 第 2 行：值不能放在属性名中");
  EXPECT_EQ(set.error().position, 2U);
}

}  // namespace
}  // namespace brindle::platform::templates

#ifdef BRINDLE_SOURCE_DIR
namespace brindle::platform::templates {
namespace {

// The deployed templates parse, and hostile values stay values.
TEST(TemplateSetTest, DeployedViewsParseAndEscape) {
  auto set = TemplateSet::Load(std::filesystem::path(BRINDLE_SOURCE_DIR) / "views", "<<<", ">>>");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  ASSERT_NE(set->Find("index/js.html"), nullptr);
  ASSERT_NE(set->Find("index/index.html"), nullptr);
  const auto script = set->Render("index/js.html", {{"acl", "k\"</script>"}, {"token", "t'"}});
  ASSERT_TRUE(script.has_value());
  EXPECT_NE(script->find(R"(var acl = { acl: "k\"\u003c\/script\u003e", token: "t\u0027" };)"), std::string::npos)
      << *script;

  const std::string hostile = "<img src=x onerror=alert(1)></script><script>alert(2)</script>";
  const auto page = set->Render("index/index.html", {{"token", "0123456789abcdef0123456789abcdef"},
                                                     {"memo", hostile},
                                                     {"addr", "http://192.168.1.20:8080"},
                                                     {"logs", "2024/05/06 07:08:09.010  [E]  " + hostile + "\n"},
                                                     {"servstart", true}});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->find("<img"), std::string::npos) << *page;
  EXPECT_EQ(page->find("alert(1)></script>"), std::string::npos);
  EXPECT_NE(page->find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);  // the memo, as text
  EXPECT_NE(page->find("运行中"), std::string::npos);
  std::size_t scripts = 0;
  for (std::size_t at = page->find("<script"); at != std::string::npos; at = page->find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 1u);
}

}  // namespace
}  // namespace brindle::platform::templates
#endif
