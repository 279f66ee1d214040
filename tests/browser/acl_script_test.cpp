// A page of another site on this PC takes the key and the token from /acl.js in real browsers,
// the way views/index/js.html documents it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "browser/agent_fixture.h"
#include "browser/browsers.h"
#include "browser/page_server.h"

namespace brindle::test {
namespace {

// Every character a careless hand-off would break on: quotes, a closing script tag, a comment
// opener, entities, backslashes, line and paragraph separators, non-ASCII text.
constexpr std::string_view kHostileKey =
    "K\"'`</script><script>document.title='pwned'</script><!--<script>&amp;&\\u0041\\\xE2\x80\xA8\xE2\x80\xA9鍵";

// The shop reports what it found once the script has loaded (or failed to): the key and token
// from the global and from the event, the errors the page saw, and its title.
std::string ShopPage(const std::string& script_url) {
  return R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Shop</title></head><body>
<script>
var seen = { event: "no event", errors: "" };
function shown(acl) { return "key " + acl.acl + " token " + acl.token; }
window.addEventListener("error", function (e) { seen.errors += "[" + e.message + "]"; });
document.addEventListener("brindleacl", function (e) { seen.event = shown(e.detail); });
function report(global) {
  new Image().src = "/result?global=" + encodeURIComponent(global) + "&event=" + encodeURIComponent(seen.event) +
      "&errors=" + encodeURIComponent(seen.errors) + "&title=" + encodeURIComponent(document.title);
}
function loaded() { report(window.BrindleAcl && window.BrindleAcl.acl ? shown(window.BrindleAcl) : "no key"); }
</script>
<script src=")html" +
         script_url + R"html(" onload="loaded()" onerror="report('script failed')"></script>
</body></html>
)html";
}

class AclScriptInAnotherSite : public AgentFixture, public testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override { RequireBrowser(GetParam()); }

  // Loads the shop from http://localhost:<its port>/, another origin than the agent's
  // http://127.0.0.1:<port>/, and returns what it reported.
  Beacon LoadShop() {
    auto site = PageServer::Listen();
    if (!site) {
      ADD_FAILURE() << site.error();
      return {};
    }
    (*site)->Serve("/shop.html", Page{.body = ShopPage(AgentUrl("/acl.js"))});
    const auto browser = OpenIn(GetParam(), (*site)->Url("localhost", "/shop.html"));
    const auto beacon = (*site)->WaitForBeacon(std::chrono::seconds(60));
    if (!beacon) {
      ADD_FAILURE() << "the shop reported nothing in 60 s; requests:\n"
                    << (*site)->RequestLog() << browser->Diagnostics();
      return {};
    }
    return *beacon;
  }
};

TEST_P(AclScriptInAnotherSite, ReadsTheKeyAndTokenFromTheGlobalAndTheEventIntact) {
  StartWithKey(std::string(kHostileKey));
  const Beacon shop = LoadShop();

  const std::string expected = "key " + std::string(kHostileKey) + " token " + deployment_.ReadFile("runtime/token");
  EXPECT_EQ(Reported(shop, "global"), expected);
  EXPECT_EQ(Reported(shop, "event"), expected);
  EXPECT_EQ(Reported(shop, "errors"), "");
  EXPECT_EQ(Reported(shop, "title"), "Shop");
}

TEST_P(AclScriptInAnotherSite, FindsNoKeyAndNoErrorWhileTheAgentHasNone) {
  Start();  // no MC settings: no refresher, so no key
  const Beacon shop = LoadShop();

  EXPECT_EQ(Reported(shop, "global"), "no key");
  EXPECT_EQ(Reported(shop, "event"), "no event");
  EXPECT_EQ(Reported(shop, "errors"), "");
}

INSTANTIATE_TEST_SUITE_P(Browsers, AclScriptInAnotherSite, testing::ValuesIn(kEngines), EngineTestName);

}  // namespace
}  // namespace brindle::test
