// The Windows build on a Chinese PC: Wine in the zh-CN locale (ANSI code page 936, as on the
// operators' PCs), the program deployed under a folder whose name holds Chinese characters and a
// blank. The tests share one prefix made for this program, with its wineserver kept running for
// the service test.
//
// brindle.exe's manifest asks for the UTF-8 code page, which Wine honours, and so do Windows 10
// 1903 and later; older systems ignore it and run the program in the ANSI code page. With
// BRINDLE_ZH_PROGRAM naming a build without the manifest, the same tests run the program in code
// page 936.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "agent/mc_client.h"
#include "platform/sys/crypto/crypto.h"
#include "platform/sys/files/file.h"
#include "platform/text/utf8.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"
#include "wine_prefix.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kWindowsBuild = BRINDLE_WINDOWS_BUILD_DIR;
constexpr std::string_view kUtf8CodePageRequest = ">UTF-8</activeCodePage>";

// The program under test: brindle.exe, or the build that BRINDLE_ZH_PROGRAM names.
fs::path Program() {
  const char* other = std::getenv("BRINDLE_ZH_PROGRAM");
  return kWindowsBuild / (other == nullptr ? "brindle.exe" : other);
}
constexpr std::string_view kFolder = "竹影 访问";
constexpr std::string_view kMemo = "竹影 前台电脑";
// "日志" in GBK: what an app.conf saved in the ANSI code page holds.
constexpr std::string_view kGbkFolder = "\xC8\xD5\xD6\xBE";

std::unique_ptr<WinePrefix> prefix;

class ChineseLocaleWine : public testing::Test {
 protected:
  // A failure here is only recorded, and each test's SetUp asserts on it: GoogleTest skips a suite
  // whose set-up fails, and CTest would count the skip as a pass.
  static void SetUpTestSuite() {
    if (!fs::exists(Program())) {
      setup_failure_ = "build the Windows target first: " + Program().string();
      return;
    }
    // Each run proves what it says: brindle.exe asks for UTF-8, the other build asks for nothing.
    const bool asks_for_utf8 =
        platform::sys::ReadFile(Program().string()).value_or("").find(kUtf8CodePageRequest) != std::string::npos;
    if (asks_for_utf8 != (std::getenv("BRINDLE_ZH_PROGRAM") == nullptr)) {
      setup_failure_ = Program().string() + (asks_for_utf8 ? " asks" : " does not ask") + " for the UTF-8 code page";
      return;
    }
    prefix = std::make_unique<WinePrefix>(BRINDLE_ZH_WINE_PREFIX,
                                          std::map<std::string, std::string>{{"LANG", "zh_CN.UTF-8"},
                                                                             {"LC_ALL", "zh_CN.UTF-8"}});
    std::string why;
    if (!prefix->Boot(why)) setup_failure_ = "the Wine prefix did not boot: " + why;
  }
  void SetUp() override { ASSERT_EQ(setup_failure_, ""); }
  static inline std::string setup_failure_;

  static void TearDownTestSuite() { prefix.reset(); }

  // C:\竹影 访问\ in the prefix; each test deploys into a folder of its own below it.
  static fs::path ChineseFolder() { return prefix->dir() / "drive_c" / kFolder; }

  static std::unique_ptr<Deployment> Deploy() {
    fs::create_directories(ChineseFolder());
    return std::make_unique<Deployment>(Program(), ChineseFolder());
  }

  // The program's Windows path as an operator would type it: C:\竹影 访问\brindle-deploy-N\brindle.exe.
  static std::string WindowsProgram(const Deployment& deployment) {
    return "C:\\" + std::string(kFolder) + "\\" + deployment.dir().filename().string() + "\\brindle.exe";
  }

  // Starts the agent as `start` says, by its Windows path, from `working_directory`, with the
  // environment of `start` on top of the prefix's.
  static std::unique_ptr<RunningAgent> Start(const Deployment& deployment, AgentStart start,
                                             const fs::path& working_directory) {
    ProcessOptions options = prefix->Options(working_directory);
    for (auto& [name, value] : start.process.environment) options.environment[name] = value;
    start.process = std::move(options);
    start.launcher = [program = WindowsProgram(deployment)](std::vector<std::string> argv) {
      argv.erase(argv.begin());  // the program's Linux path
      return prefix->Command(program, std::move(argv));
    };
    start.listen_timeout = 60s;
    return std::make_unique<RunningAgent>(deployment, std::move(start));
  }

  static void Stop(Process& agent) {
    agent.Signal(SIGINT);  // Wine turns it into CTRL_C_EVENT
    EXPECT_TRUE(agent.Wait(30s).has_value());
  }
};

TEST_F(ChineseLocaleWine, RunsFromAChineseFolderAndSignsAChineseMemoAsUtf8) {
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K-竹影", 3600));
  const auto deployment = Deploy();
  deployment->WriteFile("conf/配置/密钥.conf", "mcsecret = 密钥-secret\n");

  // The secret comes from an included file in a Chinese folder, the memo from the environment.
  // Started from another folder: the configuration is found beside the program by its name.
  const auto agent = Start(
      *deployment,
      {.config = "log_level = 6\nmcaddr = " + mc.BaseUrl() + "\nmcapi = acl\nmemo = ${MEMO}\ninclude 配置/密钥.conf\n",
       .process = {.environment = {{"MEMO", std::string(kMemo)}}}},
      fs::temp_directory_path());
  ASSERT_TRUE(agent->WaitUntilListening());
  const std::uint16_t port = agent->port();
  ASSERT_TRUE(mc.WaitForRequests(1, 60s)) << agent->Stderr();

  const std::string token = deployment->ReadFile("runtime/token");
  const std::string addr = deployment->ReadFile("runtime/addr");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  EXPECT_NE(addr.find(":" + std::to_string(port)), std::string::npos) << addr;

  const RecordedRequest request = mc.Requests().at(0);
  // The memo travels as the UTF-8 bytes it was given: 竹影 is E7 AB B9 E5 BD B1.
  EXPECT_NE(request.body.find("memo=%E7%AB%B9%E5%BD%B1"), std::string::npos) << request.body;
  EXPECT_EQ(request.body, agent::FormEncode({{"addr", addr}, {"memo", std::string(kMemo)}, {"token", token}}));
  EXPECT_EQ(request.Header("Access-Token"),
            platform::sys::Md5Hex("addr=" + addr + "&memo=" + std::string(kMemo) + "&token=" + token + "密钥-secret")
                .value());

  const auto acl = [&] { return Fetch(port, "GET", "/index/acl").value_or(WireResponse{}).body; };
  ASSERT_TRUE(Eventually([&] { return acl().find("K-竹影") != std::string::npos; }, 30s)) << acl();
  EXPECT_EQ(acl(), R"({"code":200,"msg":"","data":{"acl":"K-竹影","token":")" + token + R"("},"count":0})");
  // The status page shows the memo as it came from the environment.
  EXPECT_NE(Fetch(port, "GET", "/").value_or(WireResponse{}).body.find(kMemo), std::string::npos);

  Stop(*agent);
  const std::string log = deployment->ReadFile("runtime/logs/system.log");
  EXPECT_NE(log.find("登录acl key 获取成功"), std::string::npos) << log;
  EXPECT_TRUE(platform::text::IsValidUtf8(log)) << log;
}

TEST_F(ChineseLocaleWine, LogPathNamingChineseFoldersWorksAndOneInGbkIsReportedWhileTheAgentServes) {
  const auto deployment = Deploy();
  const std::uint16_t port = FreePort();
  {
    const auto agent =
        Start(*deployment, {.config = "log_level = 6\nlog_path = 日志/系统.log\n", .port = port}, deployment->dir());
    // The line follows the listen, so a client can get in before it is written.
    const std::string listening = "  Web 服务器已开始监听 :" + std::to_string(port) + "\n";
    EXPECT_TRUE(Eventually(
        [&] { return deployment->ReadFile("日志/系统.log").find(listening) != std::string::npos; }, 60s))
        << deployment->ReadFile("日志/系统.log") << agent->Stderr();
    Stop(*agent);
  }
  const std::string log = deployment->ReadFile("日志/系统.log");
  EXPECT_NE(log.find("  stop...\n"), std::string::npos) << log;

  const auto agent = Start(
      *deployment, {.config = "log_level = 6\nlog_path = " + std::string(kGbkFolder) + "/system.log\n", .port = port},
      deployment->dir());
  ASSERT_TRUE(agent->WaitUntilListening());
  const WireResponse acl = Fetch(port, "GET", "/index/acl").value_or(WireResponse{});
  EXPECT_EQ(acl.status, 200);
  EXPECT_NE(acl.body.find(R"("code":200)"), std::string::npos) << acl.body;
  Stop(*agent);
  // The logger's own report names the path readably; no folder was made under a mangled name.
  const std::string err = agent->Stderr();
  const std::string gbk_path = std::string(kGbkFolder) + "/system.log";
  EXPECT_NE(err.find("brindle 日志：日志文件路径无法使用：路径 \"" + platform::text::RepairUtf8(gbk_path) +
                     "\" 不是有效的 UTF-8 文本\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(platform::text::IsValidUtf8(err)) << err;
  for (const auto& entry : fs::directory_iterator(deployment->dir())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(platform::text::IsValidUtf8(name)) << name;
    EXPECT_EQ(name.find("\xEF\xBF\xBD"), std::string::npos) << name;
  }
}

// A socket bound on every IPv4 interface, so that the agent's own listen fails.
class BusyPort {
 public:
  BusyPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  ~BusyPort() { close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Wine has Chinese texts for the common system errors (not for Winsock's): a folder standing where
// runtime\addr should be brings one into the log beside the listen and MC failures.
TEST_F(ChineseLocaleWine, LogStaysUtf8AfterAListenFailureAnMcFailureAndAFileError) {
  const BusyPort busy;
  ASSERT_NE(busy.port(), 0);
  const std::uint16_t closed_port = FreePort();
  const auto deployment = Deploy();
  fs::create_directories(deployment->dir() / "runtime" / "addr");
  const auto agent = Start(*deployment,
                           {.config = "log_level = 7\nmcaddr = http://127.0.0.1:" + std::to_string(closed_port) +
                                      "/\nmcsecret = s\nmcapi = acl\n",
                            .port = busy.port()},
                           deployment->dir());
  const auto log = [&] { return deployment->ReadFile("runtime/logs/system.log"); };
  ASSERT_TRUE(Eventually(
      [&] {
        return log().find("Web 服务器无法启动，代理程序继续运行但不提供网页：") != std::string::npos &&
               log().find("MC请求失败") != std::string::npos;
      },
      60s))
      << log() << agent->Stderr();
  Stop(*agent);
  // Wine's Chinese text for the refusal, without its full stop.
  const std::string addr =
      "C:\\" + std::string(kFolder) + "\\" + deployment->dir().filename().string() + "\\runtime\\addr";
  EXPECT_NE(log().find("写入地址临时文件出错：无法打开 " + addr + "：访问被拒绝\n"), std::string::npos) << log();
  EXPECT_TRUE(platform::text::IsValidUtf8(log())) << log();
  EXPECT_TRUE(platform::text::IsValidUtf8(agent->Stdout())) << agent->Stdout();
}

TEST_F(ChineseLocaleWine, RunsAsAServiceFromAChineseFolder) {
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K-服务", 3600));
  const auto deployment = Deploy();
  const std::uint16_t port = FreePort();
  deployment->WriteConfig("mcaddr = " + mc.BaseUrl() + "\nmcsecret = s\nmcapi = acl\nlog_level = 4\nHttpPort = " +
                          std::to_string(port) + "\n");
  const std::string program = WindowsProgram(*deployment);
  const auto command = [&](const std::string& word) {
    const Completed result = prefix->Run(program, {word});
    EXPECT_EQ(result.status, 0) << word << result.err;
  };
  command("install");
  const auto service = prefix->RegistryValues(R"(HKLM\System\CurrentControlSet\Services\Brindle)");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->at("ImagePath"), "\"" + program + "\" service");
  command("start");

  EXPECT_TRUE(Eventually([] { return prefix->ServiceState("Brindle") == "RUNNING"; }, 30s));
  EXPECT_TRUE(mc.WaitForRequests(1, 30s)) << deployment->ReadFile("runtime/logs/system.log");
  const std::string token = deployment->ReadFile("runtime/token");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  const auto acl = [&] { return Fetch(port, "GET", "/index/acl").value_or(WireResponse{}).body; };
  EXPECT_TRUE(Eventually([&] { return acl().find("K-服务") != std::string::npos; }, 30s)) << acl();
  EXPECT_EQ(acl(), R"({"code":200,"msg":"","data":{"acl":"K-服务","token":")" + token + R"("},"count":0})");
  const WireResponse script = Fetch(port, "GET", "/acl.js").value_or(WireResponse{});
  EXPECT_NE(script.body.find(R"(acl: "K-服务")"), std::string::npos) << script.body;

  command("stop");
  EXPECT_EQ(prefix->ServiceState("Brindle"), "STOPPED");
  command("uninstall");
  EXPECT_EQ(prefix->ServiceState("Brindle"), "");
  const std::string log = deployment->ReadFile("runtime/logs/system.log");
  EXPECT_NE(log.find("  stop...\n"), std::string::npos) << log;
  EXPECT_TRUE(platform::text::IsValidUtf8(log)) << log;
}

}  // namespace
}  // namespace brindle::test
