// The JSON actions and the reply envelope, served through the platform's site without a network.
#include "agent/web_actions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/key_refresher.h"
#include "platform/sys/files/file.h"
#include "platform/web/site.h"
#include "temp_dir.h"

namespace brindle::agent {
namespace {

TEST(JsonReply, KeepsKeyOrderWithoutBlanks) {
  EXPECT_EQ(ToJson({.code = 200, .msg = "", .data = std::nullopt, .count = 0}),
            R"({"code":200,"msg":"","data":null,"count":0})");
  EXPECT_EQ(ToJson({.code = 200, .msg = "", .data = {{{"acl", ""}, {"token", ""}}}, .count = 0}),
            R"({"code":200,"msg":"","data":{"acl":"","token":""},"count":0})");
  EXPECT_EQ(ToJson({.code = 100, .msg = "操作失败：open x: <denied>", .data = std::nullopt, .count = 0}),
            R"({"code":100,"msg":"操作失败：open x: \u003cdenied\u003e","data":null,"count":0})");
}

class WebActionsTest : public testing::Test {
 protected:
  WebActionsTest() {
    std::filesystem::create_directories(dir_.path() / "runtime");
    std::filesystem::create_directories(dir_.path() / "views");
    AddRoutes(routes_, std::make_shared<const WebActions>(dir_ / "", "memo", slot_));
  }

  platform::web::Reply Serve(std::string_view target, std::string_view fetch_site = {}) {
    const platform::web::Site site(
        routes_, platform::templates::TemplateSet::Load(dir_.path() / "views", "<<<", ">>>").value(), dir_.path());
    return site.Serve({.method = "GET", .target = target, .header = [fetch_site](std::string_view name) {
                         return name == "Sec-Fetch-Site" ? fetch_site : std::string_view();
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

  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  EXPECT_EQ(Serve("/index/acl").body, R"({"code":200,"msg":"","data":{"acl":"","token":"T1"},"count":0})");
  EXPECT_EQ(Serve("/acl.js").body, "");  // still no key to hand out
}

TEST_F(WebActionsTest, ResetStoresANewTokenAndHandsItToTheRefresher) {
  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  const auto reset = Serve("/index/reset");
  EXPECT_EQ(reset.body, R"({"code":200,"msg":"","data":null,"count":0})");
  const std::string stored = platform::sys::ReadFile(dir_ / "runtime/token").value_or("");
  EXPECT_EQ(stored.size(), 32u);
  EXPECT_EQ(slot_.Get()->GetToken(), stored);

  const auto foreign = Serve("/index/reset", "cross-site");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(platform::sys::ReadFile(dir_ / "runtime/token").value_or(""), stored);
  EXPECT_EQ(slot_.Get()->GetToken(), stored);
}

TEST_F(WebActionsTest, AFailedResetKeepsTheRefreshersToken) {
  slot_.Set(KeyRefresher::New("T1", "http://mc.test", "secret", "acl"));
  std::filesystem::create_directories(dir_.path() / "runtime/token");  // a folder where the file goes
  const auto reset = Serve("/index/reset");
  EXPECT_TRUE(reset.body.starts_with(R"({"code":100,"msg":"操作失败：open )")) << reset.body;
  EXPECT_EQ(slot_.Get()->GetToken(), "T1");
}

}  // namespace
}  // namespace brindle::agent
