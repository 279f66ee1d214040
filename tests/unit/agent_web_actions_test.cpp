// The JSON actions and the reply envelope, served through the platform's site without a network.
#include "agent/web_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "agent/key_refresher.h"
#include "agent/local_host.h"
#include "default_log_capture.h"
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

// Serves requests in memory against a temporary program directory. The slot is kept as a member so
// that a test can put a refresher in after the routes have been registered.
class WebActionsTest : public testing::Test {
 protected:
  // The members are already built when this body runs, so the routes can be filled here. A reset
  // writes its token below runtime, and Serve loads its templates from views, so both folders must
  // exist first.
  WebActionsTest() {
    std::filesystem::create_directories(dir_.path() / "runtime");
    std::filesystem::create_directories(dir_.path() / "views");
    AddRoutes(routes_, std::make_shared<const WebActions>(dir_ / "", "memo", slot_));
  }

  using Headers = std::map<std::string_view, std::string_view>;
  // Each call builds a new Site from the same routes, so what carries over from one request to the
  // next lives in the slot and the directory. Header names are looked up exactly as spelled in the
  // map, and an absent one reads as an empty string.
  platform::web::Reply Serve(std::string_view target, const Headers& headers = {}) {
    const platform::web::Site site(
        routes_, platform::templates::TemplateSet::Load(dir_.path() / "views", "<<<", ">>>").value(), dir_.path());
    return site.Serve({.method = "GET", .target = target, .header = [&headers](std::string_view name) {
                         const auto found = headers.find(name);
                         return found == headers.end() ? std::string_view() : found->second;
                       }});
  }

  test::TempDir dir_;
  KeyRefresherSlot slot_;
  platform::web::Routes routes_;
};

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
  // The capture has to be in place before the request, or the warning would go unrecorded.
  test::DefaultLogCapture captured;
  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  const Headers rebound = {{"Host", "rebind.attacker.example:8080"}, {"Sec-Fetch-Site", "same-origin"}};
  const auto refused = Serve("/index/reset", rebound);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"code":100,"msg":"操作失败：request from another site refused","data":null,"count":0})");
  // No token file existed before the request, so its absence shows that the refusal came before
  // any write.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "runtime/token"));
  EXPECT_EQ(slot_.Get()->GetToken(), "T1");
  ASSERT_FALSE(captured.Records().empty());
  EXPECT_EQ(captured.Records().back().level, platform::log::Level::Warning);
  EXPECT_EQ(captured.Records().back().text,
            "token reset refused: the request was addressed to another host name (Host: rebind.attacker.example:8080)");
  EXPECT_EQ(Serve("/index/acl", rebound).status, 200);

  const std::vector<std::string> names = platform::sys::MachineHostNames();
  ASSERT_FALSE(names.empty());
  // The machine's real name is put in upper case and given a trailing dot and a port, for example
  // "pc-07" becomes "PC-07.:8080", so the reset succeeds only if the host is normalised first.
  const std::string own_name = platform::text::ToUpperAscii(names.front()) + ".:8080";
  const auto reset = Serve("/index/reset", {{"Host", own_name}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(reset.body, R"({"code":200,"msg":"","data":null,"count":0})") << own_name;
  EXPECT_NE(slot_.Get()->GetToken(), "T1");
}

TEST_F(WebActionsTest, AFailedResetKeepsTheRefreshersToken) {
  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  std::filesystem::create_directories(dir_.path() / "runtime/token");  // a folder where the file goes
  const auto reset = Serve("/index/reset");
  // Only the start is compared, because the path and the system's error text follow it.
  EXPECT_TRUE(reset.body.starts_with(R"({"code":100,"msg":"操作失败：open )")) << reset.body;
  // The refresher may take the new token only once it is stored; after a failed write it must
  // still hold T1.
  EXPECT_EQ(slot_.Get()->GetToken(), "T1");
}

}  // namespace
}  // namespace brindle::agent
