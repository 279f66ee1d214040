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
#include <optional>
#include <regex>
#include <sstream>

#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kWindowsBuild = BRINDLE_WINDOWS_BUILD_DIR;
const fs::path kPrefix = BRINDLE_SERVICE_WINE_PREFIX;
constexpr std::string_view kServiceKey = R"(HKLM\System\CurrentControlSet\Services\Brindle)";
constexpr std::string_view kEventLogKey = R"(HKLM\System\CurrentControlSet\Services\EventLog\Application\Brindle)";

ProcessOptions WineOptions(const fs::path& working_directory = fs::temp_directory_path()) {
  return {.working_directory = working_directory.string(),
          .environment = {{"WINEPREFIX", kPrefix.string()},
                          {"WINEDEBUG", "-all"},
                          {"WINEDLLOVERRIDES", "mscoree,mshtml="}},
          .unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"}};
}

// Runs a Windows program (a path or one of Wine's own, such as "sc") to its end.
Completed Wine(const std::string& program, std::vector<std::string> args,
               const fs::path& working_directory = fs::temp_directory_path()) {
  args.insert(args.begin(), {BRINDLE_WINE64, program});
  return RunToEnd(args, WineOptions(working_directory), 60s);
}

std::string WindowsPath(const fs::path& unix_path) {
  std::string path = "Z:" + unix_path.string();
  std::ranges::replace(path, '/', '\\');
  return path;
}

std::string Utf8FromUtf16Le(std::string_view bytes) {
  std::string utf8;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
      const char32_t low = static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
      utf8 += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
               static_cast<char>(0x80 | (c & 0x3F))};
    } else {
      utf8 += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
               static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    }
  }
  return utf8;
}

// A quoted name or string of a .reg file, from its opening quote; `text` is left after the close.
std::string Unquote(std::string_view& text) {
  std::string value;
  std::size_t i = 1;
  for (; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value += text[i];
  }
  text.remove_prefix(std::min(i + 1, text.size()));
  return value;
}

// The values of a registry key as `reg export` writes them: strings as they are, numbers as
// "dword:0000000a", expandable strings as "expand:" and their text. Nothing when there is no key.
// (reg query would do, but it prints through the OEM code page, which has no Chinese.)
std::optional<std::map<std::string, std::string>> RegistryValues(std::string_view key) {
  const fs::path file = fs::temp_directory_path() / ("brindle-reg-" + std::to_string(getpid()) + ".reg");
  const Completed exported = Wine("reg", {"export", std::string(key), WindowsPath(file), "/y"});
  if (exported.status != 0) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string text = Utf8FromUtf16Le(std::string(std::istreambuf_iterator<char>(in), {}));
  fs::remove(file);
  text = std::regex_replace(text, std::regex(R"(\\\r?\n *)"), "");  // continued lines

  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.starts_with('"')) continue;
    std::string_view rest = line;
    const std::string name = Unquote(rest);
    rest.remove_prefix(1);  // '='
    if (rest.starts_with('"')) {
      values[name] = Unquote(rest);
    } else if (rest.starts_with("hex(2):")) {
      std::string bytes;
      for (std::size_t i = 7; i + 1 < rest.size(); i += 3) {
        bytes += static_cast<char>(std::stoi(std::string(rest.substr(i, 2)), nullptr, 16));
      }
      std::string expand = Utf8FromUtf16Le(bytes);
      while (!expand.empty() && expand.back() == '\0') expand.pop_back();
      values[name] = "expand:" + expand;
    } else {
      values[name] = std::string(rest);
    }
  }
  return values;
}

// The service's state as `sc query` shows it ("RUNNING", "STOPPED"), or empty when not installed.
std::string ServiceState() {
  const Completed query = Wine("sc", {"query", "Brindle"});
  std::smatch state;
  return std::regex_search(query.out, state, std::regex(R"(STATE\s+:\s+\d+\s+(\w+))")) ? state[1].str() : "";
}

// The pids of the processes running the given Windows command line (Wine shows it as their
// arguments), so that a test can end a service it left behind.
std::vector<pid_t> ProcessesRunning(const std::string& windows_program) {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline(std::istreambuf_iterator<char>(in), {});
    std::ranges::replace(cmdline, '\0', ' ');
    while (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
    if (cmdline == windows_program) pids.push_back(std::stoi(name));
  }
  return pids;
}

class ServiceWine : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kWindowsBuild / "brindle.exe")) << "build the Windows target first";
    // wineboot returns while the prefix is still being set up in the background, and a service
    // installed then can be lost; the first wineserver ends once the set-up is complete.
    fs::remove_all(kPrefix);
    const Completed boot = Wine("wineboot", {"--init"});
    ASSERT_EQ(boot.status, 0) << boot.err;
    ASSERT_EQ(RunToEnd({BRINDLE_WINESERVER, "--wait"}, WineOptions(), 120s).status, 0);
    wineserver_.emplace(std::vector<std::string>{BRINDLE_WINESERVER, "--foreground", "--persistent"}, WineOptions());
  }

  static void TearDownTestSuite() {
    RunToEnd({BRINDLE_WINESERVER, "--kill"}, WineOptions(), 30s);
    if (wineserver_) wineserver_->Wait(30s);
    wineserver_.reset();  // kills it by pid should it still run
    fs::remove_all(kPrefix);
  }

  // Whatever a failed test left: the service is stopped and removed, its process ended.
  void TearDown() override {
    if (!HasFailure()) return;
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

  // A service command: it prints nothing and its status is 0 whatever happens.
  static void Command(const std::string& program, const std::string& word) {
    const Completed result = Wine(program, {word});
    EXPECT_EQ(result.status, 0) << program << " " << word;
    EXPECT_EQ(result.out + result.err, "") << program << " " << word;
  }

  static std::string LogOf(const fs::path& dir) {
    std::ifstream in(dir / "runtime" / "logs" / "system.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::vector<std::string> programs_;
  static inline std::optional<Process> wineserver_;
};

TEST_F(ServiceWine, InstallWritesTheServiceAndItsEventLogSourceAndUninstallRemovesThem) {
  Deployment first(kWindowsBuild / "brindle.exe");
  Deployment second(kWindowsBuild / "brindle.exe");
  const std::string program = Program(first.binary());
  Command(program, "install");

  const auto service = RegistryValues(kServiceKey);
  ASSERT_TRUE(service.has_value());
  const std::map<std::string, std::string> expected_service = {
      {"ImagePath", program + " service"},     {"Start", "dword:00000002"},
      {"Type", "dword:00000010"},              {"ErrorControl", "dword:00000000"},
      {"ObjectName", "LocalSystem"},           {"DisplayName", "Oakmere Brindle."},
      {"Description", "青岚竹影访问控制小工具"},
  };
  for (const auto& [name, value] : expected_service) EXPECT_EQ(service->at(name), value) << name;
  const std::map<std::string, std::string> expected_source = {
      {"CustomSource", "dword:00000001"},
      {"EventMessageFile", R"(expand:%SystemRoot%\System32\EventCreate.exe)"},
      {"TypesSupported", "dword:00000007"},
  };
  EXPECT_EQ(RegistryValues(kEventLogKey), expected_source);

  // A second install, even from another folder, changes nothing.
  Command(Program(second.binary()), "install");
  EXPECT_EQ(RegistryValues(kServiceKey), service);
  EXPECT_EQ(RegistryValues(kEventLogKey), expected_source);

  Command(program, "uninstall");
  EXPECT_EQ(RegistryValues(kServiceKey), std::nullopt);
  EXPECT_EQ(RegistryValues(kEventLogKey), std::nullopt);
  EXPECT_EQ(ServiceState(), "");
  Command(program, "uninstall");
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
  EXPECT_TRUE(Eventually([&] { return ProcessesRunning(program + " service").empty(); }, 30s));
  EXPECT_TRUE(std::regex_search(LogOf(deployment.dir()),
                                std::regex(R"(  \[W\] \[main\.cpp:\d+\]  stop\.\.\.\n$)")))
      << LogOf(deployment.dir());

  Command(program, "stop");  // not running: fails at once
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
  ASSERT_TRUE(Eventually([&] { return LogOf(folder).find("  [E] [main.cpp:") != std::string::npos; }, 30s));

  Command(program, "uninstall");
  EXPECT_EQ(ServiceState(), "RUNNING");
  Command(program, "stop");
  EXPECT_EQ(ServiceState(), "");
  EXPECT_TRUE(Eventually([&] { return ProcessesRunning(program + " service").empty(); }, 30s));
  EXPECT_EQ(RegistryValues(kServiceKey), std::nullopt);
  EXPECT_EQ(RegistryValues(kEventLogKey), std::nullopt);
  EXPECT_TRUE(Eventually([&] { return LogOf(folder).find("  stop...\n") != std::string::npos; }, 30s))
      << LogOf(folder);
}

}  // namespace
}  // namespace brindle::test
