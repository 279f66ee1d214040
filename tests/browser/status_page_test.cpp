// The status page in a real browser: whatever the memo, the log and the address file hold is
// shown as text and never runs, and its button resets the token once the user has confirmed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "browser/agent_fixture.h"
#include "browser/browsers.h"
#include "browser/chromium.h"
#include "browser/devtools_page.h"

namespace brindle::test {
namespace {

// Each would set the title, or add an element, if the page let it through as markup or script.
constexpr std::string_view kPayloads[] = {
    R"(<img src=x onerror="document.title='pwned'">)",
    R"(</script><script>document.title='pwned'</script>)",
    R"("><svg onload="document.title='pwned'">)",
    R"(<!--<script>document.title='pwned'//)",
    "';document.title='pwned';//\xE2\x80\xA8\xE2\x80\xA9\\\"<b>&amp;</pre><iframe src=javascript:document.title='pwned'>",
};

constexpr std::string_view kTitle = "<title>Brindle 状态</title>";

// A text node as the DOM serialiser writes it.
std::string SerialisedText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The content of the first element opened exactly as `open`, up to `close`.
std::string Content(const std::string& dom, std::string_view open, std::string_view close) {
  const auto start = dom.find(open);
  if (start == std::string::npos) return "(no " + std::string(open) + ")";
  const auto end = dom.find(close, start + open.size());
  return dom.substr(start + open.size(), end - start - open.size());
}

std::size_t Count(const std::string& dom, std::string_view what) {
  std::size_t count = 0;
  for (auto at = dom.find(what); at != std::string::npos; at = dom.find(what, at + 1)) ++count;
  return count;
}

class StatusPage : public AgentFixture {
 protected:
  void SetUp() override { RequireBrowser(Engine::kChromium); }
};

TEST_F(StatusPage, ShowsHostileMemoLogAndAddressesAsTextAndRunsNoneOfThem) {
  std::string memo;
  std::vector<std::string> log_lines;
  for (const auto payload : kPayloads) {
    memo += std::string(payload) + " ";
    log_lines.push_back("2024/05/06 07:08:09.010  [E] [main.cpp:1]  " + std::string(payload));
  }
  memo.pop_back();
  std::string log;
  for (const auto& line : log_lines) log += line + "\n";
  log += std::string(kPayloads[1]) + "\n";  // a line without a level tag
  deployment_.WriteFile("runtime/logs/system.log", log);
  Start("memo = " + memo + "\n");

  // The agent writes its addresses at start; what the page reads is replaced afterwards.
  const std::string own = AgentUrl("/");
  const std::vector<std::string> foreign = {
      "javascript:document.title='pwned'",
      " JavaScript:document.title='pwned'",
      R"(http://127.0.0.1:1/"><svg onload="document.title='pwned'">)",
      "vbscript:document.title='pwned'",
  };
  std::string addr;
  for (const auto& entry : foreign) addr += entry + ",";
  deployment_.WriteFile("runtime/addr", addr + own);

  const LoadedPage page = LoadInChromium(own);
  ASSERT_TRUE(page.loaded) << page.diagnostics;
  const std::string& dom = page.dom;

  // Nothing ran and nothing was added: the page's own title, script and one link remain.
  EXPECT_EQ(Count(dom, kTitle), 1u) << dom;
  EXPECT_EQ(Count(dom, "<script"), 1u) << dom;
  EXPECT_EQ(Count(dom, "<a "), 1u) << dom;
  for (const auto tag : {"<img", "<svg", "<iframe", "<b>", "<!--"}) EXPECT_EQ(Count(dom, tag), 0u) << tag << "\n" << dom;

  // And everything is there as text.
  EXPECT_EQ(Content(dom, R"(<code id="token">)", "</code>"), deployment_.ReadFile("runtime/token"));
  EXPECT_EQ(Content(dom, R"(<td id="memo">)", "</td>"), SerialisedText(memo)) << dom;
  std::string shown_addr;
  for (const auto& entry : foreign) shown_addr += SerialisedText(entry.substr(entry.find_first_not_of(' ')) + " ");
  shown_addr += "<a href=\"" + own + "\">" + own + "</a>";
  EXPECT_EQ(Content(dom, R"(<td id="addr">)", "</td>"), shown_addr) << dom;
  const std::string shown_log = Content(dom, R"(<pre id="log">)", "</pre>");
  for (const auto& line : log_lines) {
    EXPECT_NE(shown_log.find("<span class=\"E\">" + SerialisedText(line) + "\n</span>"), std::string::npos)
        << line << "\n" << shown_log;
  }
  EXPECT_NE(shown_log.find("<span>" + SerialisedText(kPayloads[1]) + "\n</span>"), std::string::npos) << shown_log;
}

// The page's own address, by either name, the user's answer to its question, and what the page
// then says beside the button.
struct ButtonCase {
  std::string host;
  bool confirmed;
  std::string result;
};
void PrintTo(const ButtonCase& button, std::ostream* out) {
  *out << button.host << (button.confirmed ? ", confirmed" : ", cancelled");
}

class StatusPageButton : public AgentFixture, public testing::WithParamInterface<ButtonCase> {
 protected:
  void SetUp() override { RequireBrowser(Engine::kChromium); }
};

// Settles once the button is enabled again, which the page does after showing the new token.
constexpr std::string_view kShownOnceSettled = R"js(new Promise(function (resolve) {
  var button = document.getElementById("reset");
  function report() {
    if (button.disabled) return;
    resolve({ result: document.getElementById("reset-result").textContent,
              token: document.getElementById("token").textContent });
  }
  new MutationObserver(report).observe(document.body,
                                      { subtree: true, childList: true, characterData: true, attributes: true });
  report();
}))js";

TEST_P(StatusPageButton, ResetsTheTokenOnlyOnceConfirmedAndShowsTheNewOne) {
  const ButtonCase& button = GetParam();
  // With a key the page shows the new token in place; without one it reloads itself.
  StartWithKey("K");
  const std::string before = deployment_.ReadFile("runtime/token");
  ASSERT_EQ(before.size(), 32u);

  auto page = DevToolsPage::Open(button.confirmed);
  ASSERT_TRUE(page) << page.error();
  const std::string url = "http://" + button.host + ":" + std::to_string(port_) + "/";
  const auto loaded = (*page)->Navigate(url);
  ASSERT_TRUE(loaded) << loaded.error() << "\n" << (*page)->Diagnostics();
  const auto clicked = (*page)->Evaluate("document.getElementById('reset').click()");
  ASSERT_TRUE(clicked) << clicked.error();
  const auto shown = (*page)->Evaluate(kShownOnceSettled);
  ASSERT_TRUE(shown) << shown.error();

  EXPECT_EQ((*page)->dialogs(), std::vector<std::string>{"生成新的机器令牌？管理服务器将以新令牌识别本机。"});
  const std::string after = deployment_.ReadFile("runtime/token");
  EXPECT_EQ(after != before, button.confirmed) << before << " became " << after;
  EXPECT_EQ(after.size(), 32u) << after;
  EXPECT_EQ(shown->value("result", ""), button.result) << shown->dump() << "\n" << Log();
  EXPECT_EQ(shown->value("token", ""), after) << shown->dump();
}

INSTANTIATE_TEST_SUITE_P(Chromium, StatusPageButton,
                         testing::Values(ButtonCase{"127.0.0.1", true, "已生成新令牌。"},
                                         ButtonCase{"localhost", true, "已生成新令牌。"},
                                         ButtonCase{"127.0.0.1", false, ""}),
                         [](const testing::TestParamInfo<ButtonCase>& info) {
                           return std::string(info.param.host == "localhost" ? "Localhost" : "Loopback") +
                                  (info.param.confirmed ? "Confirmed" : "Cancelled");
                         });

}  // namespace
}  // namespace brindle::test
