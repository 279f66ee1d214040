// A page served by a company's web server reads the ACL key with the snippet page authors are
// given, in the browsers that company PCs run, from wherever the browser lets it. The PC, its LAN
// address 10.77.0.1, the agent on 127.0.0.1, the management server, the company's web server and
// the browser all live in a network namespace of the test's own.
//
// The browsers guard this PC's loopback addresses against pages from farther away (Chromium's and
// Firefox's local network access): a page on the LAN reaches the agent as it is, a page the
// browser takes for one on the internet needs an administrator's policy, and the policy helps a
// page served over https only (in Chromium).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browsers.h"
#include "browser/managed_policy.h"
#include "browser/page_server.h"
#include "browser/throwaway_ca.h"
#include "platform/sys/files/file.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/net_namespace.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCompanyLan = "10.77.0.1";
// A generous bound on a page's report, so that a browser that hangs fails the test.
constexpr auto kPageReport = 60s;

constexpr std::string_view kCannotConnect = "无法连接本机 Brindle";

// The snippet for an agent on the port: both its addresses of the agent's script changed.
// The snippet is the one the guides and the README show, read from where they take it.
std::string SnippetFor(std::uint16_t port) {
  std::string snippet =
      platform::sys::ReadFile((std::filesystem::path(BRINDLE_SOURCE_DIR) / "packaging" / "page-snippet.html").string())
          .value_or("");
  const std::string default_address = "127.0.0.1:8080/";
  const std::string address = "127.0.0.1:" + std::to_string(port) + "/";
  int replaced = 0;
  for (auto at = snippet.find(default_address); at != std::string::npos; at = snippet.find(default_address, at)) {
    snippet.replace(at, default_address.size(), address);
    at += address.size();
    ++replaced;
  }
  EXPECT_EQ(replaced, 2) << "the snippet names the agent's script in two places";
  return snippet;
}

// The company's page: its useAcl and noAcl report what the page got to the server it came from,
// each time; with reload, after the first report the page waits for the server's answer to
// /reload and then loads the key again with reloadAcl().
std::string CompanyPage(std::uint16_t agent_port, bool reload) {
  return R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Company</title>
<script>
function report(fields) { new Image().src = "/result?" + fields + "&secure=" + window.isSecureContext; }
function useAcl(acl, token) {
  report("outcome=key&acl=" + encodeURIComponent(acl) + "&token=" + encodeURIComponent(token));
  afterOutcome();
}
function noAcl(why) { report("outcome=none&why=" + encodeURIComponent(why)); afterOutcome(); }
var reloading = )html" +
         std::string(reload ? "true" : "false") + R"html(;
function afterOutcome() {
  if (!reloading) return;
  reloading = false;
  fetch("/reload").then(function () { reloadAcl(); }, function (error) { report("outcome=no-reload&why=" + error); });
}
</script>
</head><body>
)html" + SnippetFor(agent_port) +
         "\n</body></html>\n";
}

// The PC in its namespace: the agent, and the management server it gets its key from.
class CompanyPc : public testing::Test {
 protected:
  // Skips the test, or fails it under CI, where no namespace can be made.
  void MakeNamespace() {
    auto made = NetNamespace::Make({std::string(kCompanyLan) + "/24"});
    if (!made) {
      if (NamespacesRequired()) FAIL() << "cannot make a network namespace: " << made.error();
      GTEST_SKIP() << "no network namespace (it needs root and iproute2): " << made.error();
    }
    namespace_.emplace(std::move(*made));
  }

  // The management server hands out the key (anew every 10 s while its lifetime is short, as the
  // agent then asks again); the agent listens on every interface and holds the key.
  void StartAgent(const std::string& key, long long expire = 3600) {
    SetKey(key, expire);
    namespace_->RunInside([&] { mc_.emplace(); });
    mc_->Handle([this](const RecordedRequest&) {
      const std::lock_guard lock(key_mutex_);
      return FakeMc::AclReply(key_, expire_);
    });
    agent_.emplace(deployment_, AgentStart{.config = "mcaddr = " + mc_->BaseUrl() + "\nmcsecret = s\nmcapi = acl\n",
                                           .port = port_,
                                           .launcher = InsideNamespace()});
    ASSERT_TRUE(WaitForScriptWith(key)) << "the agent did not hold the key in 60 s; its log:\n" << Log();
  }

  void SetKey(std::string key, long long expire) {
    const std::lock_guard lock(key_mutex_);
    key_ = std::move(key);
    expire_ = expire;
  }

  // Waits until the agent's /acl.js carries the key, as a page on the PC would fetch it.
  bool WaitForScriptWith(const std::string& key) {
    bool found = false;
    namespace_->RunInside([&] {
      found = Eventually(
          [&] {
            const auto script = Fetch(port_, "GET", "/acl.js");
            return script && script->body.find('"' + key + '"') != std::string::npos;
          },
          60s);
    });
    return found;
  }

  // The company's web server, on the PC's LAN address.
  std::unique_ptr<PageServer> ServeOnLan(const std::optional<TlsIdentity>& tls = {}) {
    std::unique_ptr<PageServer> site;
    namespace_->RunInside([&] {
      auto listening = PageServer::Listen(std::string(kCompanyLan), tls);
      if (listening) {
        site = std::move(*listening);
      } else {
        ADD_FAILURE() << listening.error();
      }
    });
    return site;
  }

  CommandWrapper InsideNamespace() const {
    return [this](std::vector<std::string> argv) { return namespace_->Inside(std::move(argv)); };
  }
  std::string Token() const { return deployment_.ReadFile("runtime/token"); }
  std::string Log() const { return deployment_.ReadFile("runtime/logs/system.log"); }

  // Declared first, so that everything that runs in the namespace ends before it is deleted.
  std::optional<NetNamespace> namespace_;
  std::mutex key_mutex_;
  std::string key_;
  long long expire_ = 3600;
  Deployment deployment_{BRINDLE_BINARY};
  std::uint16_t port_ = FreePort();  // nothing listens in a fresh namespace
  std::optional<FakeMc> mc_;
  std::optional<RunningAgent> agent_;
};

// Removes the engine's policy file that a killed test left; a foreign file there fails the test.
void RemoveLeftoverPolicy(Engine engine) {
  const auto removed =
      ManagedPolicyFile::RemoveLeftover(engine == Engine::kChromium ? kChromiumPolicyFile : kFirefoxPolicyFile);
  ASSERT_TRUE(removed) << removed.error();
}

// Where the page comes from, as the browser sees it.
enum class Origin { kIntranetHttp, kIntranetHttps, kPublicHttp, kPublicHttps };

bool OverHttps(Origin origin) { return origin == Origin::kIntranetHttps || origin == Origin::kPublicHttps; }
bool Public(Origin origin) { return origin == Origin::kPublicHttp || origin == Origin::kPublicHttps; }

std::string OriginName(Origin origin) {
  switch (origin) {
    case Origin::kIntranetHttp: return "IntranetHttp";
    case Origin::kIntranetHttps: return "IntranetHttps";
    case Origin::kPublicHttp: return "PublicHttp";
    case Origin::kPublicHttps: return "PublicHttps";
  }
  return "?";
}

enum class Outcome { kKey, kBlocked };

struct OriginCase {
  Engine engine;
  Origin origin;
  // The policy that lets the page reach this PC's loopback addresses, by its name in the engine's
  // policy file; empty for none.
  std::string_view policy;
  Outcome expected;
};

void PrintTo(const OriginCase& c, std::ostream* out) {
  *out << EngineName(c.engine) << " " << OriginName(c.origin) << " " << (c.policy.empty() ? "no policy" : c.policy);
}

// The names carry "WithPolicy" for the tests that write a system-wide policy file, which CTest
// runs alone (tests/CMakeLists.txt).
std::string OriginCaseName(const testing::TestParamInfo<OriginCase>& info) {
  const OriginCase& c = info.param;
  return EngineName(c.engine) + "_" + OriginName(c.origin) + "_" +
         (c.policy.empty() ? std::string("NoPolicy") : "WithPolicy" + std::string(c.policy));
}

// The policy file's content that names the page's origin (Chromium) or host (Firefox).
nlohmann::json PolicyFor(const OriginCase& c, const std::string& page_origin) {
  if (c.engine == Engine::kChromium) return {{std::string(c.policy), {page_origin}}};
  return {{"policies", {{std::string(c.policy), {{"SkipDomains", {std::string(kCompanyLan)}}, {"Locked", true}}}}}};
}

constexpr OriginCase kOriginCases[] = {
    // A page on the LAN reads the key, with no prompt to answer.
    {Engine::kChromium, Origin::kIntranetHttp, "", Outcome::kKey},
    {Engine::kChromium, Origin::kIntranetHttps, "", Outcome::kKey},
    {Engine::kFirefox, Origin::kIntranetHttp, "", Outcome::kKey},
    {Engine::kFirefox, Origin::kIntranetHttps, "", Outcome::kKey},
    // A page from the internet does not, unless a policy names it.
    {Engine::kChromium, Origin::kPublicHttps, "", Outcome::kBlocked},
    {Engine::kChromium, Origin::kPublicHttps, "LoopbackNetworkAllowedForUrls", Outcome::kKey},
    {Engine::kChromium, Origin::kPublicHttps, "LocalNetworkAccessAllowedForUrls", Outcome::kKey},  // the older name
    {Engine::kChromium, Origin::kPublicHttps, "LocalNetworkAllowedForUrls",
     Outcome::kBlocked},  // the LAN's, not loopback's
    {Engine::kFirefox, Origin::kPublicHttps, "", Outcome::kBlocked},
    {Engine::kFirefox, Origin::kPublicHttps, "LocalNetworkAccess", Outcome::kKey},
    // Chromium keeps a page from the internet over plain http away whatever the policy says.
    {Engine::kChromium, Origin::kPublicHttp, "", Outcome::kBlocked},
    {Engine::kChromium, Origin::kPublicHttp, "LoopbackNetworkAllowedForUrls", Outcome::kBlocked},
    {Engine::kFirefox, Origin::kPublicHttp, "", Outcome::kBlocked},
    {Engine::kFirefox, Origin::kPublicHttp, "LocalNetworkAccess", Outcome::kKey},
};

class CompanyPageOrigin : public CompanyPc, public testing::WithParamInterface<OriginCase> {
 protected:
  void SetUp() override {
    RequireBrowser(GetParam().engine);
    if (IsSkipped() || HasFatalFailure()) return;
    if (OverHttps(GetParam().origin)) {
      if (const auto present = CaToolsPresent(); !present) {
        if (std::getenv("CI") != nullptr) FAIL() << present.error() << "; under CI every browser test must run";
        GTEST_SKIP() << present.error();
      }
      auto made = ThrowawayCa::Make({"IP:" + std::string(kCompanyLan)});
      ASSERT_TRUE(made) << made.error();
      ca_.emplace(std::move(*made));
    }
    RemoveLeftoverPolicy(GetParam().engine);
    if (HasFatalFailure()) return;
    MakeNamespace();
    if (IsSkipped() || HasFatalFailure()) return;
    StartAgent("company key 公司");
  }

  // Written once the page server's port is known; Firefox reads its file only while the file in
  // /etc is absent, so one of ours there would hide an administrator's.
  void WritePolicy(const std::string& page_origin) {
    const OriginCase& c = GetParam();
    if (c.policy.empty()) return;
    if (c.engine == Engine::kFirefox) {
      ASSERT_FALSE(std::filesystem::exists(kFirefoxDistributionPolicyFile))
          << kFirefoxDistributionPolicyFile << " exists: a policy file of these tests would hide it";
    }
    auto written = ManagedPolicyFile::Write(c.engine == Engine::kChromium ? kChromiumPolicyFile : kFirefoxPolicyFile,
                                            PolicyFor(c, page_origin));
    ASSERT_TRUE(written) << written.error();
    policy_.emplace(std::move(*written));
  }

  std::optional<ThrowawayCa> ca_;
  std::optional<ManagedPolicyFile> policy_;
};

TEST_P(CompanyPageOrigin, ReadsTheKeyWhereTheBrowserLetsIt) {
  const OriginCase& c = GetParam();
  const auto site = ServeOnLan(ca_ ? std::optional(ca_->server()) : std::nullopt);
  ASSERT_TRUE(site);
  site->Serve("/", Page{.body = CompanyPage(port_, false)});
  const std::string page_url = site->Url(kCompanyLan, "/");
  WritePolicy(page_url.substr(0, page_url.size() - 1));
  if (HasFatalFailure()) return;

  // Every prompt is answered Block: a page that needs the user's permission cannot read the key.
  const BrowserSetup setup{
      .trusted_ca = ca_ ? ca_->certificate() : std::filesystem::path(),
      .public_server = Public(c.origin) ? std::string(kCompanyLan) + ":" + std::to_string(site->port()) : "",
      .deny_permission_prompts = true,
  };
  const auto browser = OpenIn(c.engine, page_url, InsideNamespace(), setup);
  const auto beacon = site->WaitForBeacon(kPageReport);
  ASSERT_TRUE(beacon) << "the page reported nothing in 60 s; requests:\n"
                      << site->RequestLog() << browser->Diagnostics();

  // The trusted CA makes the https page a secure context, as the browsers' local network access asks.
  EXPECT_EQ(Reported(*beacon, "secure"), OverHttps(c.origin) ? "true" : "false");
  if (c.expected == Outcome::kKey) {
    EXPECT_EQ(Reported(*beacon, "outcome"), "key") << Reported(*beacon, "why");
    EXPECT_EQ(Reported(*beacon, "acl"), "company key 公司");
    EXPECT_EQ(Reported(*beacon, "token"), Token());
  } else {
    EXPECT_EQ(Reported(*beacon, "outcome"), "none");
    EXPECT_EQ(Reported(*beacon, "why"), kCannotConnect);
  }
}

INSTANTIATE_TEST_SUITE_P(Origins, CompanyPageOrigin, testing::ValuesIn(kOriginCases), OriginCaseName);

// The snippet's other two paths, on an intranet page over http.
class CompanyPageSnippet : public CompanyPc, public testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    RequireBrowser(GetParam());
    if (IsSkipped() || HasFatalFailure()) return;
    RemoveLeftoverPolicy(GetParam());
    if (HasFatalFailure()) return;
    MakeNamespace();
  }
};

TEST_P(CompanyPageSnippet, ReloadAclReadsTheRenewedKey) {
  // The first key's lifetime is so short that the agent asks for a key again at every pass.
  StartAgent("first key", 10);
  if (HasFatalFailure()) return;
  const auto site = ServeOnLan();
  ASSERT_TRUE(site);
  site->Serve("/", Page{.body = CompanyPage(port_, true)});
  site->Hold("/reload");
  const auto browser = OpenIn(GetParam(), site->Url(kCompanyLan, "/"), InsideNamespace());
  const auto first = site->WaitForBeacons(1, kPageReport);
  ASSERT_EQ(first.size(), 1u) << "the page reported nothing in 60 s; requests:\n"
                              << site->RequestLog() << browser->Diagnostics();
  EXPECT_EQ(Reported(first[0], "acl"), "first key");

  SetKey("second key", 3600);
  ASSERT_TRUE(WaitForScriptWith("second key")) << "the agent did not renew its key in 60 s; its log:\n" << Log();
  site->Release("/reload");
  const auto both = site->WaitForBeacons(2, kPageReport);
  ASSERT_EQ(both.size(), 2u) << "the page did not report again in 60 s; requests:\n"
                             << site->RequestLog() << browser->Diagnostics();
  EXPECT_EQ(Reported(both[1], "outcome"), "key") << Reported(both[1], "why");
  EXPECT_EQ(Reported(both[1], "acl"), "second key");
  EXPECT_EQ(Reported(both[1], "token"), Token());
}

TEST_P(CompanyPageSnippet, SaysItCannotConnectWhereNoAgentListens) {
  const auto site = ServeOnLan();
  ASSERT_TRUE(site);
  site->Serve("/", Page{.body = CompanyPage(port_, false)});
  const auto browser = OpenIn(GetParam(), site->Url(kCompanyLan, "/"), InsideNamespace());
  const auto beacon = site->WaitForBeacon(kPageReport);
  ASSERT_TRUE(beacon) << "the page reported nothing in 60 s; requests:\n"
                      << site->RequestLog() << browser->Diagnostics();

  EXPECT_EQ(Reported(*beacon, "outcome"), "none");
  EXPECT_EQ(Reported(*beacon, "why"), kCannotConnect);
}

INSTANTIATE_TEST_SUITE_P(Browsers, CompanyPageSnippet, testing::ValuesIn(kEngines), EngineTestName);

}  // namespace
}  // namespace brindle::test
