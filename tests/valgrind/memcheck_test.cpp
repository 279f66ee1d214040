// The agent under valgrind's memcheck: a key refresh and a burst of requests of every kind leave
// no memory errors and no lost blocks.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>

#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

TEST(Memcheck, RefreshAndRequestBurstLeaveNoErrorsAndNoLeaks) {
  FakeMc mc;
  mc.ReplySequence({FakeMc::AclReply("K1", 16), FakeMc::AclReply("K2", 3600)});  // one renewal after 10 s
  Deployment deployment(BRINDLE_BINARY);
  deployment.WriteFile("static/app.css", std::string(100000, 'x'));
  const std::string report = (deployment.dir() / "memcheck.txt").string();
  RunningAgent agent(deployment, {.config = "mcaddr = " + mc.BaseUrl() + "\nmcsecret = s\nmcapi = acl\nlog_level = 7\n",
                                  .launcher = Prefixed({BRINDLE_VALGRIND, "--leak-check=full",
                                                        "--errors-for-leak-kinds=definite,indirect",
                                                        "--error-exitcode=99", "--log-file=" + report}),
                                  .listen_timeout = 120s});
  ASSERT_TRUE(agent.WaitUntilListening());
  const std::uint16_t port = agent.port();
  ASSERT_TRUE(mc.WaitForRequests(2, 60s));

  const std::string_view targets[] = {"/index/acl", "/acl.js", "/", "/index/test", "/index/reset", "/missing",
                                      "/static/app.css"};
  for (int round = 0; round < 5; ++round) {
    for (const auto target : targets) {
      const auto response = Fetch(port, round % 2 ? "POST" : "GET", target, "Range: bytes=0-10,-20\r\n");
      ASSERT_TRUE(response.has_value()) << target;
    }
  }
  WireClient pipelined(port);
  std::string burst;
  for (int i = 0; i < 50; ++i) burst += "GET /index/acl HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(pipelined.Send(burst + "BREW / HTTP/1.1\r\nHost: x\r\n\r\nGET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pipelined.Read().has_value());
  EXPECT_EQ(pipelined.Read()->status, 405);
  EXPECT_EQ(pipelined.Read()->status, 400);
  {
    WireClient vanishing(port);
    ASSERT_TRUE(vanishing.Send("GET /static/app.css HTTP/1.1\r\nHost: x\r\n\r\n"));
  }

  agent.Signal(SIGINT);
  const auto status = agent.Wait(120s);
  const std::string text = deployment.ReadFile("memcheck.txt");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(ERROR SUMMARY: 0 errors)"))) << text;
  EXPECT_FALSE(std::regex_search(text, std::regex(R"((definitely|indirectly) lost: [1-9])"))) << text;
}

}  // namespace
}  // namespace brindle::test
