// Requests that reach the agent through the PC's own LAN address cannot reset the token, whether
// an intranet page makes them or the user opens such a link. The PC, its LAN address 10.77.0.1,
// the agent, the intranet site and Chromium all live in a network namespace of the test's own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browser/agent_fixture.h"
#include "browser/browsers.h"
#include "browser/chromium.h"
#include "browser/devtools_page.h"
#include "browser/page_server.h"
#include "support/net_namespace.h"

namespace brindle::test {
namespace {

constexpr std::string_view kLanAddress = "10.77.0.1";
constexpr std::string_view kPeerRefused = "拒绝重置令牌：请求来自其他主机 10.77.0.1，它不在 reset_from 之列";

// The intranet page tries the reset as an image and as a form sent to a frame, and reports once
// both have been answered.
std::string IntranetPage(const std::string& reset_url) {
  return R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Intranet</title></head><body>
<script>
var done = [];
function finished(what) {
  done.push(what);
  if (done.length === 2) new Image().src = "/result?done=" + encodeURIComponent(done.sort().join(","));
}
</script>
<img src=")html" +
         reset_url +
         R"html(" onload="finished('image')" onerror="finished('image')">
<iframe id="sink" name="sink"></iframe>
<form id="form" method="GET" action=")html" +
         reset_url + R"html(" target="sink"><input name="now" value="1"></form>
<script>
// Set only now: the frame's first page, about:blank, has loaded already.
document.getElementById("sink").onload = function () { finished("form"); };
document.getElementById("form").submit();
</script>
</body></html>
)html";
}

class LanAddress : public AgentFixture {
 protected:
  // The agent ends before its namespace is deleted.
  ~LanAddress() override { agent_.reset(); }

  void SetUp() override {
    RequireBrowser(Engine::kChromium);
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = NetNamespace::Make({std::string(kLanAddress) + "/24"});
    if (!made) {
      if (NamespacesRequired()) FAIL() << "cannot make a network namespace: " << made.error();
      GTEST_SKIP() << "no network namespace (it needs root and iproute2): " << made.error();
    }
    namespace_.emplace(std::move(*made));
    StartInside();
  }

  // The agent in the namespace, where it listens on every interface: loopback and the LAN.
  void StartInside() {
    agent_.emplace(deployment_, AgentStart{.config = "log_level = 7\n",
                                           .port = port_,
                                           .launcher = InsideNamespace(),
                                           .host = std::string(kLanAddress)});
    ASSERT_TRUE(agent_->WaitUntilListening([&](const auto& attempts) { namespace_->RunInside(attempts); }));
    ASSERT_TRUE(
        Eventually([&] { return deployment_.ReadFile("runtime/token").size() == 32; }, std::chrono::seconds(10)));
  }

  std::string LanUrl(std::string_view path) const {
    return "http://" + std::string(kLanAddress) + ":" + std::to_string(port_) + std::string(path);
  }
  CommandWrapper InsideNamespace() const {
    return [this](std::vector<std::string> argv) { return namespace_->Inside(std::move(argv)); };
  }

  std::optional<NetNamespace> namespace_;
};

TEST_F(LanAddress, AnIntranetPageCannotResetTheTokenByImageOrForm) {
  const std::string token = deployment_.ReadFile("runtime/token");
  std::unique_ptr<PageServer> site;
  std::string error;
  namespace_->RunInside([&] {
    auto listening = PageServer::Listen(std::string(kLanAddress));
    if (listening) {
      site = std::move(*listening);
    } else {
      error = listening.error();
    }
  });
  ASSERT_TRUE(site) << error;
  site->Serve("/intranet.html", Page{.body = IntranetPage(LanUrl("/index/reset"))});

  const auto chromium = OpenInChromium(site->Url(kLanAddress, "/intranet.html"), InsideNamespace());
  const auto beacon = site->WaitForBeacon(std::chrono::seconds(60));
  ASSERT_TRUE(beacon) << "the page reported nothing in 60 s; requests:\n"
                      << site->RequestLog() << chromium->Diagnostics();

  EXPECT_EQ(Reported(*beacon, "done"), "form,image");
  EXPECT_TRUE(Eventually([&] { return Log().find(kPeerRefused) != std::string::npos; }, std::chrono::seconds(10)))
      << Log();
  EXPECT_EQ(deployment_.ReadFile("runtime/token"), token);
}

// As when the user follows a link from a mail or a chat: the browser sends no sign of a page.
TEST_F(LanAddress, TheAddressBarCannotResetTheTokenThroughTheLanAddress) {
  const std::string token = deployment_.ReadFile("runtime/token");
  auto page = DevToolsPage::Open(true, InsideNamespace());
  ASSERT_TRUE(page) << page.error();
  const auto loaded = (*page)->Navigate(LanUrl("/index/reset"));
  ASSERT_TRUE(loaded) << loaded.error() << "\n" << (*page)->Diagnostics();
  const auto shown = (*page)->Evaluate("document.body.innerText");
  ASSERT_TRUE(shown) << shown.error();

  EXPECT_NE(shown->get<std::string>().find(R"("code":100)"), std::string::npos) << shown->dump();
  EXPECT_TRUE(Eventually([&] { return Log().find(kPeerRefused) != std::string::npos; }, std::chrono::seconds(10)))
      << Log();
  EXPECT_EQ(deployment_.ReadFile("runtime/token"), token);
}

}  // namespace
}  // namespace brindle::test
