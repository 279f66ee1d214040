// The JSON actions and the reply envelope, served through the platform's site without a network.
#include "agent/web_actions.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "agent/key_refresher.h"
#include "agent/local_host.h"
#include "default_log_capture.h"
#include "fake_transport.h"
#include "platform/http/ip_address.h"
#include "platform/sys/files/file.h"
#include "platform/sys/network/network.h"
#include "platform/text/ascii.h"
#include "platform/web/site.h"
#include "temp_dir.h"

namespace brindle::agent {
namespace {

// The whole string is compared, so key order and the absence of blanks count as much as the
// values. An absent data becomes null, whereas data whose values are empty still lists its keys.
TEST(JsonReply, KeepsKeyOrderWithoutBlanks) {
  EXPECT_EQ(ToJson({.code = 200, .msg = "", .data = std::nullopt, .count = 0}),
            R"({"code":200,"msg":"","data":null,"count":0})");
  EXPECT_EQ(ToJson({.code = 200, .msg = "", .data = {{{"acl", ""}, {"token", ""}}}, .count = 0}),
            R"({"code":200,"msg":"","data":{"acl":"","token":""},"count":0})");
  EXPECT_EQ(ToJson({.code = 100, .msg = "操作失败：open x: <denied>", .data = std::nullopt, .count = 0}),
            R"({"code":100,"msg":"操作失败：open x: \u003cdenied\u003e","data":null,"count":0})");
}

// Case, a trailing dot and a numeric port are ignored before names are compared:
// "PC-07.corp.example.:8080" matches "pc-07.corp.example". The match is on the whole name, so
// "corp.example" fails although it is the end of one of ours; only "localhost" also accepts names
// below it, such as "app.localhost". A malformed port or an unclosed bracket makes the host
// foreign.
TEST(HostNamesThisMachine, LoopbackNamesIpLiteralsAndTheMachinesOwnNames) {
  const std::vector<std::string> names = {"pc-07", "pc-07.corp.example"};
  const struct {
    std::string_view host;
    bool ours;
  } cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"localhost.", true},
      {"app.localhost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"[::1]:8080", true},
      {"[::1]", true},
      {"192.168.1.20:8080", true},
      {"pc-07", true},
      {"PC-07.corp.example.:8080", true},
      {"", true},  // no Host at all: not a browser's request
      {"rebind.attacker.example:8080", false},
      {"rebind.attacker.example.", false},
      {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example:8080", false},
      {"pc-07.attacker.example", false},
      {"corp.example", false},
      {"localhost:80x", false},
      {"[::1", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostNamesThisMachine(c.host, names), c.ours) << c.host;
}

class WebActionsTest : public testing::Test {
 protected:
  WebActionsTest() {
    std::filesystem::create_directories(dir_.path() / "runtime");
    std::filesystem::create_directories(dir_.path() / "views/index");
    AddRoutes(routes_, std::make_shared<const WebActions>(dir_ / "", "memo", slot_));
  }

  using Headers = std::map<std::string_view, std::string_view>;
  platform::web::Reply Serve(std::string_view target, const Headers& headers = {}) {
    return ServeWith(routes_, target, headers);
  }
  // Requests come from a tool on this PC to port 8080 unless ends says otherwise.
  platform::web::Reply ServeWith(const platform::web::Routes& routes, std::string_view target,
                                 const Headers& headers = {},
                                 platform::web::Endpoints ends = {.peer = platform::http::ParseIp("127.0.0.1"),
                                                                  .local_port = 8080}) {
    const platform::web::Site site(
        routes, platform::templates::TemplateSet::Load(dir_.path() / "views", "<<<", ">>>").value(), dir_.path());
    return site.Serve({.method = "GET",
                       .target = target,
                       .header =
                           [&headers](std::string_view name) {
                             const auto found = headers.find(name);
                             return found == headers.end() ? std::string_view() : found->second;
                           },
                       .endpoints = [ends] { return ends; }});
  }

  // A refresher that holds token and, after one refresh, key.
  std::shared_ptr<KeyRefresher> WithKey(std::string token, std::string key) {
    auto refresher = KeyRefresher::New(std::move(token), "http://mc.test", "secret", "acl",
                                       {.root = dir_ / "", .memo = {}, .transport = &transport_});
    GrantKey(*refresher, key);
    return refresher;
  }
  void GrantKey(KeyRefresher& refresher, std::string_view key) {
    transport_.AnswerBody(R"({"code":200,"msg":"","data":{"acl_key":")" + std::string(key) + R"(","expire":600}})");
    refresher.RefreshKey();
  }
  static std::string AclJson(std::string_view key, std::string_view token) {
    return R"({"code":200,"msg":"","data":{"acl":")" + std::string(key) + R"(","token":")" + std::string(token) +
           R"("},"count":0})";
  }

  test::TempDir dir_;
  test::FakeTransport transport_;
  KeyRefresherSlot slot_;
  platform::web::Routes routes_;
};

// The answers of /index/acl and /acl.js are kept between requests; each must still show a new
// token or key in the very next request after the change, on the same thread, and the script
// its route's pattern.
TEST_F(WebActionsTest, HotAnswersShowEveryNewTokenAndKeyInTheNextRequest) {
  ASSERT_TRUE(platform::sys::WriteFileAtomically(dir_ / "views/index/js.html",
                                                 "var a = <<<.acl>>>, t = <<<.token>>>, p = <<<.RouterPattern>>>;")
                  .has_value());
  const auto refresher = WithKey("T1", "K1");
  slot_.Set(refresher);
  const struct {
    const char* what;
    std::function<void()> change;
    const char* key;
    const char* token;
  } steps[] = {
      {"the first key", [] {}, "K1", "T1"},
      {"a token reset", [&] { refresher->SetToken("T2"); }, "K1", "T2"},
      {"a new key", [&] { GrantKey(*refresher, "K2"); }, "K2", "T2"},
      {"the key taken away", [&] { GrantKey(*refresher, ""); }, "", "T2"},
      {"a key again", [&] { GrantKey(*refresher, "K3"); }, "K3", "T2"},
      {"another reset", [&] { refresher->SetToken("T3"); }, "K3", "T3"},
  };
  for (const auto& step : steps) {
    step.change();
    const std::string key = step.key;
    const auto script = [&](std::string_view pattern) {  // as a script string shows the pattern
      return key.empty() ? std::string()
                         : fmt::format(R"(var a = "{}", t = "{}", p = "{}";)", key, step.token, pattern);
    };
    const std::string_view script_type = key.empty() ? "" : "text/html; charset=utf-8";
    const struct {
      std::string_view target;
      std::string body;
      std::string_view type;  // empty: no Content-Type
    } answers[] = {
        {"/index/acl", AclJson(key, step.token), "application/json"},
        {"/acl.js", script(R"(\/acl.js)"), script_type},
        {"/index/js", script(R"(\/index\/js\/*)"), script_type},
        {"/Index/Js", script(R"(\/Index\/Js\/*)"), script_type},
        {"/acl.js", script(R"(\/acl.js)"), script_type},  // kept for the next step's change
    };
    for (const auto& answer : answers) {
      for (int round = 0; round < 2; ++round) {  // built, then kept
        const auto reply = Serve(answer.target);
        EXPECT_EQ(reply.status, 200) << step.what << " " << answer.target;
        EXPECT_EQ(reply.body, answer.body) << step.what << " " << answer.target;
        EXPECT_EQ(reply.FindHeader("Content-Type").value_or(""), answer.type) << step.what << " " << answer.target;
      }
    }
  }
}

// Two agents in one process (their actions and refreshers) never see each other's kept answers,
// not even when a new refresher takes the place in memory of one that is gone.
TEST_F(WebActionsTest, KeptAnswersBelongToTheirOwnRefresher) {
  ASSERT_TRUE(platform::sys::WriteFileAtomically(dir_ / "views/index/js.html", "var t = <<<.token>>>;").has_value());
  KeyRefresherSlot other_slot;
  platform::web::Routes other_routes;
  AddRoutes(other_routes, std::make_shared<const WebActions>(dir_ / "", "memo", other_slot));
  slot_.Set(WithKey("TA", "K"));
  other_slot.Set(WithKey("TB", "K"));
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Serve("/index/acl").body, AclJson("K", "TA"));
    EXPECT_EQ(ServeWith(other_routes, "/index/acl").body, AclJson("K", "TB"));
    EXPECT_EQ(Serve("/acl.js").body, R"(var t = "TA";)");
    EXPECT_EQ(ServeWith(other_routes, "/acl.js").body, R"(var t = "TB";)");
  }
  // Agents made one after the other, each likely where the last one was in memory.
  for (const char* token : {"TC", "TD", "TE"}) {
    KeyRefresherSlot slot;
    platform::web::Routes routes;
    AddRoutes(routes, std::make_shared<const WebActions>(dir_ / "", "memo", slot));
    slot.Set(WithKey(token, "K"));
    EXPECT_EQ(ServeWith(routes, "/index/acl").body, AclJson("K", token));
    EXPECT_EQ(ServeWith(routes, "/acl.js").body, fmt::format(R"(var t = "{}";)", token));
  }
}

// The routes are made before the refresher exists; every request reads the refresher of that
// moment.
TEST_F(WebActionsTest, AnswerFromTheRefresherOfTheMomentAndNothingBeforeIt) {
  EXPECT_EQ(Serve("/index/acl").body, R"({"code":200,"msg":"","data":{"acl":"","token":""},"count":0})");
  EXPECT_EQ(Serve("/acl.js").body, "");

  // The first argument is the token that GetToken reports. No key has been fetched yet, so acl
  // stays empty while token is filled.
  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  EXPECT_EQ(Serve("/index/acl").body, R"({"code":200,"msg":"","data":{"acl":"","token":"T1"},"count":0})");
  EXPECT_EQ(Serve("/acl.js").body, "");  // still no key to hand out
}

TEST_F(WebActionsTest, ResetStoresANewTokenAndHandsItToTheRefresher) {
  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  const auto reset = Serve("/index/reset");
  EXPECT_EQ(reset.body, R"({"code":200,"msg":"","data":null,"count":0})");
  // The token in the file and the one in the refresher must be the same, or a restart would bring
  // back a different token from the one in use.
  const std::string stored = platform::sys::ReadFile(dir_ / "runtime/token").value_or("");
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(slot_.Get()->GetToken(), stored);

  // A refused request must leave both copies of the token alone, so the file and the refresher are
  // each compared with the earlier value.
  const auto foreign = Serve("/index/reset", {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(platform::sys::ReadFile(dir_ / "runtime/token").value_or(""), stored);
  EXPECT_EQ(slot_.Get()->GetToken(), stored);
}

// A page that reached the agent by DNS rebinding counts as same-origin to the browser but sends its
// own site's name as Host: it may read the key like any page, but not change the token.
TEST_F(WebActionsTest, ResetRefusesARequestAddressedToAnotherHostName) {
  test::DefaultLogCapture captured;
  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  const Headers rebound = {{"Host", "rebind.attacker.example:8080"}, {"Sec-Fetch-Site", "same-origin"}};
  const auto refused = Serve("/index/reset", rebound);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(
      refused.body,
      R"({"code":100,"msg":"操作失败：重置令牌只能在本机的状态页上操作，请在本机浏览器打开 http://127.0.0.1:8080/ 或 http://localhost:8080/","data":null,"count":0})");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "runtime/token"));
  EXPECT_EQ(slot_.Get()->GetToken(), "T1");
  ASSERT_FALSE(captured.Records().empty());
  EXPECT_EQ(captured.Records().back().level, platform::log::Level::kWarning);
  EXPECT_EQ(captured.Records().back().text,
            "拒绝重置令牌：请求发往其他主机名（Host: rebind.attacker.example:8080），来自 127.0.0.1");
  EXPECT_EQ(Serve("/index/acl", rebound).status, 200);

  const std::vector<std::string> names = platform::sys::MachineHostNames();
  ASSERT_FALSE(names.empty());
  const std::string own_name = platform::text::ToUpperAscii(names.front()) + ".:8080";
  const auto reset = Serve("/index/reset", {{"Host", own_name}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(reset.body, R"({"code":200,"msg":"","data":null,"count":0})") << own_name;
  EXPECT_NE(slot_.Get()->GetToken(), "T1");
}

// The refusals that depend on the connection: the peer, and the port the own origin names.
TEST_F(WebActionsTest, ResetHearsOnlyThisPcAndTheListedHostsAndSaysWhereTheStatusPageIs) {
  test::DefaultLogCapture captured;
  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  const auto lan =
      ServeWith(routes_, "/index/reset", {}, {.peer = platform::http::ParseIp("10.77.0.2"), .local_port = 9090});
  EXPECT_EQ(lan.status, 403);
  EXPECT_EQ(
      lan.body,
      R"({"code":100,"msg":"操作失败：重置令牌只能在本机的状态页上操作，请在本机浏览器打开 http://127.0.0.1:9090/ 或 http://localhost:9090/","data":null,"count":0})");
  EXPECT_EQ(slot_.Get()->GetToken(), "T1");
  ASSERT_FALSE(captured.Records().empty());
  EXPECT_EQ(captured.Records().back().text, "拒绝重置令牌：请求来自其他主机 10.77.0.2，它不在 reset_from 之列");
  // Nothing tells the peer: the unit has no connection.
  EXPECT_EQ(ServeWith(routes_, "/index/reset", {}, {}).status, 403);

  platform::web::Routes listed;
  AddRoutes(listed, std::make_shared<const WebActions>(dir_ / "", "memo", slot_,
                                                       platform::http::ParseNetworkList("10.77.0.0/24").value()));
  const auto served =
      ServeWith(listed, "/index/reset", {}, {.peer = platform::http::ParseIp("10.77.0.2"), .local_port = 9090});
  EXPECT_EQ(served.status, 200);
  EXPECT_NE(slot_.Get()->GetToken(), "T1");
  EXPECT_EQ(captured.Records().back().level, platform::log::Level::kInformational);
  EXPECT_EQ(captured.Records().back().text, "令牌已重置，请求来自 10.77.0.2");
  const Headers own_origin_elsewhere = {{"Origin", "http://127.0.0.1:8080"}};
  EXPECT_EQ(ServeWith(listed, "/index/reset", own_origin_elsewhere,
                      {.peer = platform::http::ParseIp("127.0.0.1"), .local_port = 9090})
                .status,
            403);
}

// The key and the token are kept by no cache; pages and JSON are never sniffed, and no page frames
// the status page. The script stays sniffable: it is labelled text/html.
TEST_F(WebActionsTest, AnswersCarryTheirCacheSniffAndFrameHeaders) {
  std::ofstream(dir_.path() / "views/index/index.html") << "token <<<.token>>>";
  std::ofstream(dir_.path() / "views/index/js.html") << "var acl = '<<<.acl>>>';";
  slot_.Set(WithKey("T1", "K1"));
  struct Case {
    std::string_view target;
    std::vector<std::pair<std::string_view, std::string_view>> present;
    std::vector<std::string_view> absent;
  };
  const Case cases[] = {
      {"/acl.js", {{"Cache-Control", "no-store"}}, {"X-Content-Type-Options", "X-Frame-Options"}},
      {"/index/acl", {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}, {"X-Frame-Options"}},
      {"/",
       {{"Cache-Control", "no-store"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy", "frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"}},
       {}},
      {"/index/reset", {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}}, {}},
      {"/nothing", {{"X-Content-Type-Options", "nosniff"}}, {"Cache-Control"}},
  };
  for (const Case& c : cases) {
    // Twice: the script and the JSON come from the thread's kept answer the second time.
    for (int round = 0; round < 2; ++round) {
      const auto reply = Serve(c.target);
      for (const auto& [name, value] : c.present) {
        EXPECT_EQ(reply.FindHeader(name), std::optional<std::string_view>(value)) << c.target << " " << name;
      }
      for (const auto name : c.absent) EXPECT_FALSE(reply.FindHeader(name).has_value()) << c.target << " " << name;
    }
  }
}

TEST_F(WebActionsTest, AFailedResetKeepsTheRefreshersToken) {
  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  std::filesystem::create_directories(dir_.path() / "runtime/token");  // a folder where the file goes
  const auto reset = Serve("/index/reset");
  std::string message =
      "操作失败：无法打开 " + JoinPath(dir_ / "", "runtime/token") + "：" + test::SystemErrorText(EISDIR, 5);
  for (std::size_t at = message.find('\\'); at != std::string::npos; at = message.find('\\', at + 2)) {
    message.insert(at, 1, '\\');  // as JSON writes a Windows path
  }
  EXPECT_EQ(reset.body, R"({"code":100,"msg":")" + message + R"(","data":null,"count":0})");
  EXPECT_EQ(slot_.Get()->GetToken(), "T1");
}

}  // namespace
}  // namespace brindle::agent
