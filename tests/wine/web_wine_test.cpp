// The Windows build's web server under Wine, answering a client on Linux loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "wine_support.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WineWeb, ServesTheSameAnswersAsOnLinux) {
  fs::create_directories(BRINDLE_WINE_PREFIX);
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K-wine<&>", 3600));
  Deployment deployment(kWindowsBuild / "brindle.exe");
  deployment.WriteFile("static/app.css", "0123456789");
  RunningAgent agent(deployment,
                     UnderWine({.config = "mcaddr = " + mc.BaseUrl() + "\nmcsecret = s\nmcapi = acl\nmemo = wine\n"}));
  ASSERT_TRUE(agent.WaitUntilListening());
  const std::uint16_t port = agent.port();

  const auto get = [&](std::string_view target, std::string_view headers = "") {
    return Fetch(port, "GET", target, headers).value_or(WireResponse{});
  };
  ASSERT_TRUE(Eventually([&] { return get("/index/acl").body.find("K-wine") != std::string::npos; }, 30s));
  const std::string token = deployment.ReadFile("runtime/token");
  const WireResponse acl = get("/Index/Acl/x");
  EXPECT_EQ(acl.body, R"({"code":200,"msg":"","data":{"acl":"K-wine\u003c\u0026\u003e","token":")" + token +
                          R"("},"count":0})");
  EXPECT_EQ(acl.Header("Content-Type"), "application/json");

  const WireResponse script = get("/acl.js");
  EXPECT_EQ(script.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(script.body.find(token), std::string::npos);

  EXPECT_EQ(get("/index/test").Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get("/index").status, 404);
  EXPECT_EQ(Fetch(port, "BREW", "/").value_or(WireResponse{}).status, 405);
  EXPECT_NE(get("/").body.find("wine"), std::string::npos);

  const WireResponse part = get("/static/app.css", "Range: bytes=2-4\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  // Windows-only spellings cannot leave the static folder or open devices.
  for (const std::string_view target : {"/static/..%5cconf%5capp.conf", "/static/CON", "/static/app.css::$DATA"}) {
    EXPECT_EQ(get(target).status, 404) << target;
  }

  const WireResponse reset = Fetch(port, "POST", "/index/reset").value_or(WireResponse{});
  EXPECT_EQ(reset.body, R"({"code":200,"msg":"","data":null,"count":0})");
  EXPECT_NE(deployment.ReadFile("runtime/token"), token);

  agent.Signal(SIGINT);
  EXPECT_TRUE(agent.Wait(30s).has_value());
}

}  // namespace
}  // namespace brindle::test
