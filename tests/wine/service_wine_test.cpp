// The Windows build as a service of Wine's service manager, in a prefix made fresh for this
// program and shared by its tests. A service lives only as long as the prefix's wineserver, so
// one is kept running for the whole program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>

#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "service_registration.h"
#include "wine_prefix.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kWindowsBuild = BRINDLE_WINDOWS_BUILD_DIR;
const fs::path kPrefix = BRINDLE_SERVICE_WINE_PREFIX;

// The prefix shared by the program's tests, made by the suite's set-up.
std::unique_ptr<WinePrefix> prefix;

Completed Wine(const std::string& program, std::vector<std::string> args,
               const fs::path& working_directory = fs::temp_directory_path()) {
  return prefix->Run(program, std::move(args), working_directory);
}

std::optional<std::map<std::string, std::string>> RegistryValues(std::string_view key) {
  return prefix->RegistryValues(key);
}

std::string ServiceState() { return prefix->ServiceState("Brindle"); }

class ServiceWine : public testing::Test {
 protected:
  // A failure here is only recorded, and each test's SetUp asserts on it: GoogleTest skips a suite
  // whose set-up fails, and CTest would count the skip as a pass.
  static void SetUpTestSuite() {
    if (!fs::exists(kWindowsBuild / "brindle.exe")) {
      setup_failure_ = "build the Windows target first";
      return;
    }
    prefix = std::make_unique<WinePrefix>(kPrefix);
    std::string why;
    if (!prefix->Boot(why)) setup_failure_ = "the Wine prefix did not boot: " + why;
  }
  void SetUp() override { ASSERT_EQ(setup_failure_, ""); }
  static inline std::string setup_failure_;

  static void TearDownTestSuite() { prefix.reset(); }

  // Whatever a failed test left: the service is stopped and removed, its process ended.
  void TearDown() override {
    // Only a test that failed leaves something behind; none does without a prefix.
    if (!HasFailure() || !prefix) return;
    for (const std::string& program : programs_) {
      Wine(program, {"stop"});
      Wine(program, {"uninstall"});
      for (const pid_t pid : ProcessesRunning(program + " service")) kill(pid, SIGKILL);
    }
  }

  // A Windows path of the program to run, remembered for the clean-up.
  std::string Program(const fs::path& unix_path) {
    programs_.push_back(WindowsPath(unix_path));
    return programs_.back();
  }

  // A service command that succeeds: it prints nothing and its status is 0.
  static void Command(const std::string& program, const std::string& word) {
    const Completed result = Wine(program, {word});
    EXPECT_EQ(result.status, 0) << program << " " << word;
    EXPECT_EQ(result.out + result.err, "") << program << " " << word;
  }

  // A service command that fails: its word, as typed, and the reason on standard error, status 1.
  static void FailingCommand(const std::string& program, const std::string& word, const std::string& error) {
    const Completed result = Wine(program, {word});
    EXPECT_EQ(result.status, 1) << program << " " << word;
    EXPECT_EQ(result.out, "") << program << " " << word;
    EXPECT_EQ(result.err, word + "：" + error + "\n") << program << " " << word;
  }

  static std::string LogOf(const fs::path& dir) {
    std::ifstream in(dir / "runtime" / "logs" / "system.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> programs_;
};

TEST_F(ServiceWine, InstallWritesTheServiceAndItsEventLogSourceAndUninstallRemovesThem) {
  Deployment first(kWindowsBuild / "brindle.exe");
  Deployment second(kWindowsBuild / "brindle.exe");
  const std::string program = Program(first.binary());
  Command(program, "install");

  const auto service = RegistryValues(kServiceKey);
  ASSERT_TRUE(service.has_value());
  for (const auto& [name, value] : ExpectedServiceValues(program + " service")) {
    EXPECT_EQ(service->at(name), value) << name;
  }
  const auto expected_source = ExpectedEventLogSourceValues();
  EXPECT_EQ(RegistryValues(kEventLogKey), expected_source);

  // A second install, even from another folder, fails and changes nothing.
  FailingCommand(Program(second.binary()), "install", "service Brindle already exists");
  EXPECT_EQ(RegistryValues(kServiceKey), service);
  EXPECT_EQ(RegistryValues(kEventLogKey), expected_source);

  Command(program, "uninstall");
  EXPECT_EQ(RegistryValues(kServiceKey), std::nullopt);
  EXPECT_EQ(RegistryValues(kEventLogKey), std::nullopt);
  EXPECT_EQ(ServiceState(), "");
  FailingCommand(program, "uninstall", "service Brindle is not installed");
}

TEST_F(ServiceWine, RunsUnderTheServiceManagerFetchesTheKeyAndStops) {
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K-service", 3600));
  Deployment deployment(kWindowsBuild / "brindle.exe");
  const std::uint16_t port = FreePort();
  deployment.WriteConfig("mcaddr = " + mc.BaseUrl() + "\nmcsecret = s\nmcapi = acl\nlog_level = 4\nHttpPort = " +
                         std::to_string(port) + "\n");
  const std::string program = Program(deployment.binary());
  Command(program, "install");
  Command(program, "start");

  ASSERT_TRUE(Eventually([] { return ServiceState() == "RUNNING"; }, 30s)) << ServiceState();
  ASSERT_EQ(ProcessesRunning(program + " service").size(), 1u);
  ASSERT_TRUE(mc.WaitForRequests(1, 30s)) << LogOf(deployment.dir());
  EXPECT_EQ(mc.Requests().at(0).target, "/api/acl");
  // The service runs in the system folder; its files still go beside the exe.
  const std::string token = deployment.ReadFile("runtime/token");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(deployment.Exists("runtime/addr"));

  // A client on Linux loopback reads the key the service fetched.
  const auto acl = [&] { return Fetch(port, "GET", "/index/acl").value_or(WireResponse{}).body; };
  ASSERT_TRUE(Eventually([&] { return acl().find("K-service") != std::string::npos; }, 30s)) << acl();
  EXPECT_EQ(acl(), R"({"code":200,"msg":"","data":{"acl":"K-service","token":")" + token + R"("},"count":0})");
  const WireResponse script = Fetch(port, "GET", "/acl.js").value_or(WireResponse{});
  EXPECT_EQ(script.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(script.body.find(R"(acl: "K-service")"), std::string::npos) << script.body;

  Command(program, "stop");
  const Completed query = Wine("sc", {"query", "Brindle"});
  EXPECT_TRUE(std::regex_search(query.out, std::regex(R"(STATE\s+:\s+1\s+STOPPED)"))) << query.out;
  EXPECT_TRUE(std::regex_search(query.out, std::regex(R"(WIN32_EXIT_CODE\s+:\s+0\s)"))) << query.out;
  // Stopped is the service's last word: its log is written out by then (an installer that replaces
  // the program next finds nothing of it held).
  EXPECT_TRUE(
      std::regex_search(LogOf(deployment.dir()), std::regex(R"(  \[W\] \[agent_service\.cpp:\d+\]  stop\.\.\.\n$)")))
      << LogOf(deployment.dir());
  EXPECT_TRUE(Eventually([&] { return ProcessesRunning(program).empty(); }, 30s));

  // Not running: fails at once with the system's text.
  const Completed second_stop = Wine(program, {"stop"});
  EXPECT_EQ(second_stop.status, 1);
  EXPECT_TRUE(std::regex_match(second_stop.err, std::regex("stop：ControlService 失败：[^\n]+\n"))) << second_stop.err;
  EXPECT_EQ(ServiceState(), "STOPPED");
  Command(program, "uninstall");
}

TEST_F(ServiceWine, RunsFromAPathWithABlankAndIsRemovedOnceStoppedWhenUninstalledWhileRunning) {
  const fs::path folder = kPrefix / "drive_c" / "Program Files" / "Brindle";
  fs::create_directories(folder / "conf");
  fs::copy_file(kWindowsBuild / "brindle.exe", folder / "brindle.exe", fs::copy_options::overwrite_existing);
  fs::copy(fs::path(BRINDLE_SOURCE_DIR) / "views", folder / "views",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::ofstream(folder / "conf" / "app.conf") << "log_level = 4\n";
  const std::string program = R"(C:\Program Files\Brindle\brindle.exe)";
  programs_.push_back(program);

  Command(program, "install");
  const auto service = RegistryValues(kServiceKey);
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ(service->at("ImagePath"), R"("C:\Program Files\Brindle\brindle.exe" service)");

  Command(program, "start");
  ASSERT_TRUE(Eventually([] { return ServiceState() == "RUNNING"; }, 30s)) << ServiceState();
  ASSERT_TRUE(Eventually([&] { return LogOf(folder).find("  [E] [start_up.cpp:") != std::string::npos; }, 30s));

  Command(program, "uninstall");
  EXPECT_EQ(ServiceState(), "RUNNING");
  Command(program, "stop");
  EXPECT_NE(LogOf(folder).find("  stop...\n"), std::string::npos) << LogOf(folder);
  EXPECT_EQ(ServiceState(), "");
  EXPECT_TRUE(Eventually([&] { return ProcessesRunning(program).empty(); }, 30s));
  EXPECT_EQ(RegistryValues(kServiceKey), std::nullopt);
  EXPECT_EQ(RegistryValues(kEventLogKey), std::nullopt);
}

}  // namespace
}  // namespace brindle::test
