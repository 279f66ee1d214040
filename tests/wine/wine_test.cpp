// The Windows build, run under Wine in a prefix of its own under the build tree.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "platform/sys/crypto/crypto.h"
#include "platform/sys/files/file.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/usage_text.h"
#include "wine_support.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WineTest : public testing::Test {
 protected:
  // A failure here is only recorded: GoogleTest skips a suite whose set-up fails, and CTest
  // would count the skip as a pass.
  static void SetUpTestSuite() {
    fs::create_directories(BRINDLE_WINE_PREFIX);
    setup_failure_ = fs::exists(kWindowsBuild / "brindle.exe") ? StartWineServer(WineOptions("/"))
                                                               : "build the Windows target first";
  }
  static void TearDownTestSuite() { StopWineServer(WineOptions("/")); }
  void SetUp() override { ASSERT_EQ(setup_failure_, ""); }

  static inline std::string setup_failure_;
};

// In the zh-CN locale, as on the operators' PCs: Windows' ANSI code page is then 936, so any text
// that passes through it instead of the wide API comes out as GBK bytes and fails the UTF-8 checks.
TEST_F(WineTest, UnitTestsPass) {
  const fs::path tests = kWindowsBuild / "tests" / "brindle_unit_tests.exe";
  ASSERT_TRUE(fs::exists(tests));
  ProcessOptions options = WineOptions(fs::temp_directory_path());
  options.environment["LANG"] = "zh_CN.UTF-8";
  options.environment["LC_ALL"] = "zh_CN.UTF-8";
  // The console's own tests need a terminal: the next test gives them one.
  const Completed result =
      RunToEnd(Wine(tests, {"--gtest_brief=1", "--gtest_filter=-StandardErrorConsole.*"}), options, 240s);
  EXPECT_EQ(result.status, 0) << NestedTestOutput(result.out + result.err);
}

// Wine gives a program a console only when it starts in a terminal: script(1) makes one, in the
// zh-CN locale (console code page 936). The terminal shows the console's drawing, so the outcome
// comes from the tests' XML report.
TEST_F(WineTest, ConsoleUnitTestsPassInATerminal) {
  const fs::path tests = kWindowsBuild / "tests" / "brindle_unit_tests.exe";
  const fs::path report = fs::temp_directory_path() / ("brindle-console-tests-" + std::to_string(getpid()) + ".xml");
  ProcessOptions options = WineOptions(fs::temp_directory_path());
  options.environment["LANG"] = "zh_CN.UTF-8";
  options.environment["LC_ALL"] = "zh_CN.UTF-8";
  const std::string command = std::string("'") + BRINDLE_WINE64 + "' '" + tests.string() +
                              "' --gtest_filter=StandardErrorConsole.* '--gtest_output=xml:" + "Z:" + report.string() +
                              "'";  // Wine's drive for the Linux root
  const Completed result = RunToEnd({"script", "-qec", command, "/dev/null"}, options, 240s);
  const std::string xml = platform::sys::ReadFile(report.string()).value_or("");
  fs::remove(report);
  EXPECT_EQ(result.status, 0) << NestedTestOutput(result.out + result.err);
  EXPECT_NE(xml.find(R"(<testsuites tests="1" failures="0" disabled="0" errors="0")"), std::string::npos) << xml;
}

TEST_F(WineTest, UndefinedOptionGivesTheSameMessageAndStatus) {
  Deployment deployment(kWindowsBuild / "brindle.exe");
  const Completed result = RunToEnd(Wine(deployment.binary(), {"-x"}), WineOptions(deployment.dir()), 120s);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "flag provided but not defined: -x\n" + std::string(kUsageText));
  EXPECT_FALSE(deployment.Exists("runtime"));
}

TEST_F(WineTest, OtherWordsAreSilentAndAFailedServiceCommandSaysWhyWithStatus1) {
  Deployment deployment(kWindowsBuild / "brindle.exe");
  const Completed other = RunToEnd(Wine(deployment.binary(), {"restart"}), WineOptions(deployment.dir()), 120s);
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.out + other.err, "");
  // No service of that name in this prefix.
  for (const std::string word : {"stop", "start"}) {
    const Completed failed = RunToEnd(Wine(deployment.binary(), {word}), WineOptions(deployment.dir()), 120s);
    EXPECT_EQ(failed.status, 1) << word;
    EXPECT_EQ(failed.out, "") << word;
    // The service manager's own text for a service that does not exist follows the function.
    EXPECT_TRUE(std::regex_match(failed.err, std::regex(word + "：OpenService 失败：[^\n]+\n"))) << failed.err;
  }
  const Completed uninstall = RunToEnd(Wine(deployment.binary(), {"uninstall"}), WineOptions(deployment.dir()), 120s);
  EXPECT_EQ(uninstall.err, "uninstall：service Brindle is not installed\n");
}

TEST_F(WineTest, ForegroundAgentWritesItsLogBesideTheExeAndStopsOnCtrlC) {
  // "service" typed at a console runs in the foreground too: only the service manager makes a service.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"service"}}) {
    SCOPED_TRACE(args.empty() ? "no word" : args[0]);
    Deployment deployment(kWindowsBuild / "brindle.exe");
    // Started from another directory: the runtime files still go beside the exe.
    RunningAgent agent(deployment,
                       UnderWine({.config = "log_level = 4\n", .arguments = args}, fs::temp_directory_path()));
    // The log file is made before the agent takes Ctrl+C over; listening comes after, and a
    // Ctrl+C before it would end the process the system's way.
    ASSERT_TRUE(agent.WaitUntilListening());
    ASSERT_TRUE(deployment.Exists("runtime/logs/system.log"));
    agent.Signal(SIGINT);  // Wine turns it into CTRL_C_EVENT
    const auto status = agent.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    const std::regex stop_line(
        R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[W\] \[agent_service\.cpp:\d+\]  stop\.\.\.\n$)");
    EXPECT_TRUE(std::regex_search(deployment.ReadFile("runtime/logs/system.log"), stop_line))
        << deployment.ReadFile("runtime/logs/system.log");
  }
}

// The default log path is joined with "\\" on Windows; its folder is still made again.
TEST_F(WineTest, ADeletedDefaultLogFolderIsMadeAgainForTheNextLine) {
  constexpr std::string_view kLine = "拒绝重置令牌";
  Deployment deployment(kWindowsBuild / "brindle.exe");
  RunningAgent agent(deployment, UnderWine({.config = "log_level = 4\n"}));
  ASSERT_TRUE(agent.WaitUntilListening());
  const std::uint16_t port = agent.port();
  const auto logged = [&] {
    // A try logs one warning unless one was logged in the last second; the agent writes it
    // through its queue a moment later.
    (void)Fetch(port, "GET", "/index/reset", "Sec-Fetch-Site: cross-site\r\n");
    return deployment.ReadFile("runtime/logs/system.log").find(kLine) != std::string::npos;
  };
  ASSERT_TRUE(Eventually(logged, 30s)) << agent.Stderr();

  fs::remove_all(deployment.dir() / "runtime" / "logs");
  ASSERT_FALSE(deployment.Exists("runtime/logs"));
  EXPECT_TRUE(Eventually(logged, 30s)) << agent.Stderr();
  agent.Signal(SIGINT);
  EXPECT_TRUE(agent.Wait(30s).has_value());
}

TEST_F(WineTest, FetchesTheKeyThroughWinHttpSignedAsOnLinux) {
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K-wine", 3600));
  Deployment deployment(kWindowsBuild / "brindle.exe");
  RunningAgent agent(deployment,
                     UnderWine({.config = "mcaddr = " + mc.BaseUrl() +
                                          "\nmcsecret = wine-secret\nmcapi = acl\nmemo = w\nlog_level = 6\n",
                                .whole_config = true}));
  ASSERT_TRUE(mc.WaitForRequests(1, 60s)) << agent.Stderr();
  ASSERT_TRUE(Eventually(
      [&] { return deployment.ReadFile("runtime/logs/system.log").find("登录acl key 获取成功") != std::string::npos; },
      30s))
      << deployment.ReadFile("runtime/logs/system.log");

  const RecordedRequest request = mc.Requests().at(0);
  const std::string token = deployment.ReadFile("runtime/token");
  const std::string addr = deployment.ReadFile("runtime/addr");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(request.target, "/api/acl");
  EXPECT_EQ(request.Header("Access-Token"),
            platform::sys::Md5Hex("addr=" + addr + "&memo=w&token=" + token + "wine-secret").value());
  agent.Signal(SIGINT);
  EXPECT_TRUE(agent.Wait(30s).has_value());
}

}  // namespace
}  // namespace brindle::test
