// A page of another site on this PC takes the key and the token from /acl.js in a real browser,
// the way views/index/js.html documents it.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "browser/agent_fixture.h"
#include "browser/chromium.h"

namespace brindle::test {
namespace {

// Every character a careless hand-off would break on: quotes, a closing script tag, a comment
// opener, entities, backslashes, line and paragraph separators, non-ASCII text.
constexpr std::string_view kHostileKey =
    "K\"'`</script><script>document.title='pwned'</script><!--<script>&amp;&\\u0041\\\xE2\x80\xA8\xE2\x80\xA9鍵";

// The page shows what it received through encodeURIComponent, so the DOM holds it byte for byte
// in a form the serialiser leaves alone; this is the same encoding.
std::string UriComponent(std::string_view text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// The text of the paragraph with that id, as serialised.
std::string Paragraph(const std::string& dom, std::string_view id) {
  const std::string open = "<p id=\"" + std::string(id) + "\">";
  const auto start = dom.find(open);
  if (start == std::string::npos) return "(no paragraph " + std::string(id) + ")";
  const auto end = dom.find("</p>", start);
  return dom.substr(start + open.size(), end - start - open.size());
}

class AclScriptInAnotherSite : public AgentFixture {
 protected:
  // Serves the shop page from another loopback origin (the site's own port).
  void ServePage() {
    const std::string page = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Shop</title></head><body>
<p id="event">no event</p>
<p id="global">script not loaded</p>
<p id="errors"></p>
<script>
function shown(acl) { return "key " + encodeURIComponent(acl.acl) + " token " + encodeURIComponent(acl.token); }
window.addEventListener("error", function (e) { document.getElementById("errors").textContent += "[" + e.message + "]"; });
document.addEventListener("brindleacl", function (e) { document.getElementById("event").textContent = shown(e.detail); });
function loaded() {
  document.getElementById("global").textContent =
      window.BrindleAcl && window.BrindleAcl.acl ? shown(window.BrindleAcl) : "no key";
}
</script>
<script src=")html" + AgentUrl("/acl.js") +
                             R"html(" onload="loaded()" onerror="document.getElementById('global').textContent = 'script failed'"></script>
</body></html>
)html";
    site_.Handle([page](const RecordedRequest& request) {
      if (request.target != "/shop.html") return Reply{.status = 404};
      return Reply{.body = page, .headers = {{"Content-Type", "text/html; charset=utf-8"}}};
    });
  }

  LoadedPage Load() { return LoadInChromium(site_.BaseUrl() + "shop.html"); }

  FakeMc site_;
};

TEST_F(AclScriptInAnotherSite, ReadsTheKeyAndTokenFromTheGlobalAndTheEventIntact) {
  StartWithKey(std::string(kHostileKey));
  ServePage();
  const LoadedPage page = Load();
  ASSERT_TRUE(page.loaded) << page.diagnostics;

  const std::string expected =
      "key " + UriComponent(kHostileKey) + " token " + UriComponent(deployment_.ReadFile("runtime/token"));
  EXPECT_EQ(Paragraph(page.dom, "global"), expected) << page.dom;
  EXPECT_EQ(Paragraph(page.dom, "event"), expected) << page.dom;
  EXPECT_EQ(Paragraph(page.dom, "errors"), "") << page.dom;
  EXPECT_NE(page.dom.find("<title>Shop</title>"), std::string::npos) << page.dom;
}

TEST_F(AclScriptInAnotherSite, FindsNoKeyAndNoErrorWhileTheAgentHasNone) {
  Start();  // no MC settings: no refresher, so no key
  ServePage();
  const LoadedPage page = Load();
  ASSERT_TRUE(page.loaded) << page.diagnostics;

  EXPECT_EQ(Paragraph(page.dom, "global"), "no key") << page.dom;
  EXPECT_EQ(Paragraph(page.dom, "event"), "no event") << page.dom;
  EXPECT_EQ(Paragraph(page.dom, "errors"), "") << page.dom;
}

}  // namespace
}  // namespace brindle::test
