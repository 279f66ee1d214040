// The Windows installer under Wine's msiexec, as operators run it from group policy or an endpoint
// manager: a silent install with settings, a refused and a completed upgrade, a refused downgrade,
// an uninstall with a broken configuration, installs refused before anything changes, and the
// take-over of a service installed from the zip package. A prefix of its own in the zh-CN locale,
// made once for the program: a service lives only as long as the prefix's wineserver. What Wine
// cannot show (file rights, the engine's own rollback of services and files) is checked in the
// built package's tables instead.
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "package/operator_files.h"
#include "platform/config/config.h"
#include "platform/sys/crypto/crypto.h"
#include "platform/sys/files/file.h"
#include "platform/version.h"
#include "service_registration.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "wine_prefix.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kMsiDir = fs::path(BRINDLE_WINDOWS_BUILD_DIR) / "msi-test";
const fs::path kPrefix = BRINDLE_MSI_WINE_PREFIX;
constexpr std::string_view kVersion = platform::kVersion;
constexpr std::string_view kNextVersion = BRINDLE_NEXT_VERSION;
constexpr std::string_view kUninstallKey = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall)";
constexpr std::string_view kInstallFolder = R"(C:\Program Files\Brindle\)";
// The installed program, as Windows (and Wine's process list) names it.
constexpr std::string_view kInstalledProgram = R"(C:\Program Files\Brindle\brindle.exe)";
// What the package says when an older version would replace the installed one.
constexpr std::string_view kDowngradeRefusal = "已安装较新版本的 Brindle：要安装这个较旧的版本，请先卸载较新的版本";
// msiexec's "fatal error during installation", as a Linux exit status (its low byte) under Wine.
constexpr int kInstallFailure = 1603 % 256;

std::unique_ptr<WinePrefix> prefix;

fs::path MsiOf(std::string_view version) { return kMsiDir / ("brindle-" + std::string(version) + "-x64.msi"); }

fs::path InstallDir() { return prefix->dir() / "drive_c" / "Program Files" / "Brindle"; }

using Values = std::map<std::string, std::string>;

std::string Read(const fs::path& file) { return platform::sys::ReadFile(file.string()).value_or(""); }

// Wine's msiexec writes its log in the ANSI code page: 936 (GBK) in this prefix's zh-CN locale.
std::string InCodePage936(std::string utf8) {
  const iconv_t convert = iconv_open("GBK", "UTF-8");
  if (convert == reinterpret_cast<iconv_t>(-1)) return "<no GBK converter>";
  std::string gbk(utf8.size(), '\0');  // never longer than the UTF-8
  char* in = utf8.data();
  std::size_t in_left = utf8.size();
  char* out = gbk.data();
  std::size_t out_left = gbk.size();
  const std::size_t converted = iconv(convert, &in, &in_left, &out, &out_left);
  iconv_close(convert);
  if (converted == static_cast<std::size_t>(-1)) return "<not in GBK: " + utf8 + ">";
  gbk.resize(gbk.size() - out_left);
  return gbk;
}

// The products the installer registered: ProductCode key → its values.
std::map<std::string, Values> InstalledProducts() {
  std::map<std::string, Values> products;
  const Completed listed = prefix->Run("reg", {"query", std::string(kUninstallKey)});
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto brace = line.rfind("\\{");
    if (brace == std::string::npos) continue;
    const std::string code = line.substr(brace + 1);
    products[code] = prefix->RegistryValues(std::string(kUninstallKey) + "\\" + code).value_or(Values{});
  }
  return products;
}

// The file version in a Windows program's version resource (VS_FIXEDFILEINFO), as "a.b.c.d".
std::string FileVersionOf(const fs::path& exe) {
  const std::string bytes = Read(exe);
  constexpr std::array<char, 4> kSignature = {'\xBD', '\x04', '\xEF', '\xFE'};
  const auto at = bytes.find(std::string_view(kSignature.data(), kSignature.size()));
  if (at == std::string::npos || at + 16 > bytes.size()) return "";
  std::uint32_t most = 0;
  std::uint32_t least = 0;
  std::memcpy(&most, bytes.data() + at + 8, 4);
  std::memcpy(&least, bytes.data() + at + 12, 4);
  return std::to_string(most >> 16) + "." + std::to_string(most & 0xFFFF) + "." + std::to_string(least >> 16) + "." +
         std::to_string(least & 0xFFFF);
}

class MsiWine : public testing::Test {
 protected:
  // A failure here is only recorded, and each test's SetUp asserts on it: GoogleTest skips a suite
  // whose set-up fails, and CTest would count the skip as a pass.
  static void SetUpTestSuite() {
    if (!fs::exists(MsiOf(kVersion)) || !fs::exists(MsiOf(kNextVersion))) {
      setup_failure_ = "build the Windows target first";
      return;
    }
    // msiexec takes its command line through the locale: Chinese settings need a UTF-8 one.
    prefix = std::make_unique<WinePrefix>(kPrefix, std::map<std::string, std::string>{{"LANG", "zh_CN.UTF-8"}});
    std::string why;
    if (!prefix->Boot(why)) setup_failure_ = "the Wine prefix did not boot: " + why;
  }
  void SetUp() override { ASSERT_EQ(setup_failure_, ""); }
  static inline std::string setup_failure_;

  static void TearDownTestSuite() { prefix.reset(); }

  // Whatever a failed test left behind is removed, so that the next test starts clean.
  void TearDown() override {
    // Only a test that failed leaves something behind; none does without a prefix.
    if (!HasFailure() || !prefix) return;
    for (const auto& version : {kNextVersion, kVersion}) Msiexec({"/x", WindowsPath(MsiOf(version)), "/qn"});
    prefix->Run("sc", {"delete", "Brindle"});
    for (const pid_t pid : ProcessesRunning(std::string(kInstalledProgram))) kill(pid, SIGKILL);
    // A folder left behind would fail the next test's first look at the installation.
    std::error_code ignored;
    fs::remove_all(InstallDir(), ignored);
  }

  // msiexec with a verbose log; the log's text is kept for the test to read.
  Completed Msiexec(std::vector<std::string> args) {
    const fs::path log = kPrefix.parent_path() / ("brindle-msi-" + std::to_string(getpid()) + ".log");
    args.insert(args.end(), {"/l*v", WindowsPath(log)});
    const auto started = std::chrono::steady_clock::now();
    Completed result = RunToEnd(prefix->Command("msiexec", args), prefix->Options(), 180s);
    // How long an operator waits, for the record (ctest -V shows it).
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    const std::string package = args[1].substr(args[1].find_last_of('\\') + 1);
    std::printf("msiexec %s %s: status %d after %.1f s\n", args[0].c_str(), package.c_str(), result.status,
                took.count());
    last_log_ = Read(log);
    fs::remove(log);
    return result;
  }

  static std::string ServiceState() { return prefix->ServiceState("Brindle"); }

  std::string last_log_;
};

TEST_F(MsiWine, InstallsConfiguresUpgradesAndUninstallsKeepingTheMachinesIdentity) {
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K-msi", 3600));
  const std::uint16_t port = FreePort();
  const std::string secret = "s3cr#t;MSI";
  const Completed installed =
      Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn", "MCADDR=" + mc.BaseUrl(), "MCSECRET=" + secret, "MCAPI=acl",
               "MEMO=测试", "HTTPPORT=" + std::to_string(port), "HTTPADDR=127.0.0.1", "RESETFROM=10.0.0.5,fd00::/8"});
  ASSERT_EQ(installed.status, 0) << last_log_;
  // The installer's log says what its own steps did (Wine's engine leaves the path unquoted).
  const std::string conf_path = std::string(kInstallFolder) + "conf\\app.conf";
  for (const std::string& step : {"Brindle：已按示例配置新建 " + conf_path,
                                  "Brindle：服务的命令行已改为 \"" + std::string(kInstalledProgram) + "\" service"}) {
    EXPECT_NE(last_log_.find(InCodePage936(step)), std::string::npos) << step << "\n" << last_log_;
  }

  // The service, registered as `brindle.exe install` registers it, runs and fetches the key.
  const std::string exe(kInstalledProgram);
  ASSERT_TRUE(Eventually([] { return ServiceState() == "RUNNING"; }, 30s)) << ServiceState() << last_log_;
  const auto service = prefix->RegistryValues(kServiceKey);
  ASSERT_TRUE(service.has_value());
  for (const auto& [name, value] : ExpectedServiceValues("\"" + exe + "\" service")) {
    EXPECT_EQ(service->at(name), value) << name;
  }
  EXPECT_EQ(prefix->RegistryValues(kEventLogKey), ExpectedEventLogSourceValues());

  ASSERT_TRUE(mc.WaitForRequests(1, 60s)) << Read(InstallDir() / "runtime/logs/system.log");
  const RecordedRequest request = mc.Requests().at(0);
  const std::string token = Read(InstallDir() / "runtime/token");
  const std::string addr = Read(InstallDir() / "runtime/addr");
  ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  EXPECT_EQ(request.target, "/api/acl");
  EXPECT_NE(request.body.find("memo=%E6%B5%8B%E8%AF%95"), std::string::npos) << request.body;
  EXPECT_EQ(request.Header("Access-Token"),
            platform::sys::Md5Hex("addr=" + addr + "&memo=测试&token=" + token + secret).value());
  const auto acl = [&] { return Fetch(port, "GET", "/index/acl").value_or(WireResponse{}).body; };
  EXPECT_TRUE(Eventually([&] { return acl().find("K-msi") != std::string::npos; }, 30s)) << acl();

  // The settings are in conf\app.conf, the rest of the sample as it was: in its Windows form, with a
  // byte order mark and CRLF line ends for Notepad, which the new lines keep.
  const std::string conf = Read(InstallDir() / "conf/app.conf");
  const auto notepad_text = CheckWindowsText(conf);
  EXPECT_TRUE(notepad_text.has_value()) << notepad_text.error();
  const auto sections = platform::config::ParseText(conf, "", [](std::string_view) { return std::string(); });
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  const platform::config::Config config(*sections, "prod", true);
  EXPECT_EQ(config.String("mcaddr"), mc.BaseUrl());
  EXPECT_EQ(config.String("mcsecret"), secret);
  EXPECT_EQ(config.String("mcapi"), "acl");
  EXPECT_EQ(config.String("memo"), "测试");
  EXPECT_EQ(config.String("HttpPort"), std::to_string(port));
  EXPECT_EQ(config.String("HTTPAddr"), "127.0.0.1");
  EXPECT_EQ(config.String("reset_from"), "10.0.0.5,fd00::/8");
  const std::string sample = Read(fs::path(BRINDLE_SOURCE_DIR) / "conf/app.conf");
  const std::regex settings_line(R"(^(mcaddr|mcsecret|mcapi|memo|HttpPort|HTTPAddr|reset_from) =[^\n]*\n)",
                                 std::regex::multiline);
  EXPECT_EQ(FirstDifference(std::regex_replace(conf, settings_line, ""),
                            std::regex_replace(WindowsText(sample), settings_line, "")),
            "");

  // The secret stays out of the installer's log: the MSI names it (and the data that carries it to
  // the deferred step, where it is hex anyway) in MsiHiddenProperties, which Windows honours. Wine
  // does not and prints every property at the end; no other line may show it.
  const Completed properties = RunToEnd({"msiinfo", "export", MsiOf(kVersion).string(), "Property"}, {}, 30s);
  EXPECT_NE(properties.out.find("MsiHiddenProperties\tMCSECRET;WriteSettings"), std::string::npos) << properties.out;
  // The settings pass to the installation steps also in an elevated install started by a user.
  EXPECT_NE(properties.out.find("SecureCustomProperties\tWIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLDIR;"
                                "MCADDR;MCSECRET;MCAPI;MEMO;HTTPPORT;HTTPADDR;RESETFROM\r\n"),
            std::string::npos)
      << properties.out;
  std::istringstream log_lines(last_log_);
  for (std::string line; std::getline(log_lines, line);) {
    if (line.find(secret) == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("Property(S): MCSECRET = ")) << line;
  }

  // Apps & features shows name, version and publisher.
  auto products = InstalledProducts();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.begin()->second["DisplayName"], "Brindle");
  EXPECT_EQ(products.begin()->second["DisplayVersion"], kVersion);
  EXPECT_EQ(products.begin()->second["Publisher"], "Oakmere");
  EXPECT_EQ(FileVersionOf(InstallDir() / "brindle.exe"), std::string(kVersion) + ".0");

  // An upgrade refused for a bad setting leaves the installed version running and serving.
  const Completed refused = Msiexec({"/i", WindowsPath(MsiOf(kNextVersion)), "/qn", "HTTPPORT=80a"});
  EXPECT_EQ(refused.status, kInstallFailure) << last_log_;
  EXPECT_EQ(FileVersionOf(InstallDir() / "brindle.exe"), std::string(kVersion) + ".0");
  EXPECT_EQ(InstalledProducts().begin()->second["DisplayVersion"], kVersion);
  EXPECT_EQ(ServiceState(), "RUNNING");
  EXPECT_NE(acl().find("K-msi"), std::string::npos) << acl();

  // The operator edits the settings by hand; then the next version comes.
  const std::string edited = conf + "# edited by hand\r\nlog_level = 6\n";
  ASSERT_TRUE(platform::sys::WriteFileAtomically((InstallDir() / "conf/app.conf").string(), edited));
  const Completed upgraded = Msiexec({"/i", WindowsPath(MsiOf(kNextVersion)), "/qn"});
  ASSERT_EQ(upgraded.status, 0) << last_log_;
  EXPECT_NE(last_log_.find(InCodePage936("Brindle：" + conf_path + " 中已是这些设置，未作改动")), std::string::npos)
      << last_log_;
  EXPECT_TRUE(Eventually([] { return ServiceState() == "RUNNING"; }, 30s)) << ServiceState();
  EXPECT_EQ(Read(InstallDir() / "runtime/token"), token);
  EXPECT_EQ(Read(InstallDir() / "conf/app.conf"), edited);
  EXPECT_EQ(FileVersionOf(InstallDir() / "brindle.exe"), std::string(kNextVersion) + ".0");
  EXPECT_EQ(prefix->RegistryValues(kServiceKey).value_or(Values{})["ImagePath"], "\"" + exe + "\" service");
  products = InstalledProducts();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products.begin()->second["DisplayVersion"], kNextVersion);
  EXPECT_TRUE(Eventually([&] { return acl().find("K-msi") != std::string::npos; }, 30s)) << acl();

  // The older version is refused and changes nothing.
  const Completed downgraded = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn"});
  EXPECT_EQ(downgraded.status, kInstallFailure) << last_log_;
  EXPECT_EQ(FileVersionOf(InstallDir() / "brindle.exe"), std::string(kNextVersion) + ".0");
  EXPECT_EQ(InstalledProducts().begin()->second["DisplayVersion"], kNextVersion);
  EXPECT_EQ(ServiceState(), "RUNNING");

  // Uninstall, with a line in the settings that the agent would refuse (no step runs brindle.exe):
  // service, event-log source and program files go; the identity and settings stay.
  const std::string broken = edited + "this line is not a setting\n";
  ASSERT_TRUE(platform::sys::WriteFileAtomically((InstallDir() / "conf/app.conf").string(), broken));
  const Completed removed = Msiexec({"/x", WindowsPath(MsiOf(kNextVersion)), "/qn"});
  ASSERT_EQ(removed.status, 0) << last_log_;
  EXPECT_EQ(ServiceState(), "");
  EXPECT_EQ(prefix->RegistryValues(kServiceKey), std::nullopt);
  EXPECT_EQ(prefix->RegistryValues(kEventLogKey), std::nullopt);
  EXPECT_TRUE(InstalledProducts().empty());
  EXPECT_FALSE(fs::exists(InstallDir() / "brindle.exe"));
  EXPECT_FALSE(fs::exists(InstallDir() / "views"));
  EXPECT_EQ(Read(InstallDir() / "runtime/token"), token);
  EXPECT_EQ(Read(InstallDir() / "conf/app.conf"), broken);
  EXPECT_TRUE(ProcessesRunning(std::string(kInstalledProgram)).empty());
  EXPECT_FALSE(Fetch(port, "GET", "/index/acl").has_value());
  fs::remove_all(InstallDir());
}

// The browser policies in the installation folder are for the operator to import: Wine's reg reads
// them (UTF-16LE, with Chinese comments) and they set the placeholder and nothing else. The guides
// stand beside the program in Notepad's form.
TEST_F(MsiWine, ThePolicyFilesItInstallsImportWithRegAndTheGuidesStandBesideTheProgram) {
  const Completed installed = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn"});
  ASSERT_EQ(installed.status, 0) << last_log_;
  for (const char* guide : {"README.zh-CN.txt", "README.txt"}) {
    const auto checked = CheckWindowsText(Read(InstallDir() / guide));
    EXPECT_TRUE(checked.has_value()) << guide << ": " << checked.error();
  }

  for (const char* file : {"chrome.reg", "edge.reg", "firefox.reg"}) {
    const Completed imported =
        prefix->Run("reg", {"import", R"(C:\Program Files\Brindle\policies\)" + std::string(file)});
    EXPECT_EQ(imported.status, 0) << file << "\n" << imported.out << imported.err;
  }
  const std::string origin(kPlaceholderOrigin);
  const struct {
    const char* key;
    Values values;
  } cases[] = {
      {R"(HKLM\SOFTWARE\Policies\Google\Chrome\LoopbackNetworkAllowedForUrls)", {{"1", origin}}},
      {R"(HKLM\SOFTWARE\Policies\Google\Chrome\LocalNetworkAccessAllowedForUrls)", {{"1", origin}}},
      {R"(HKLM\SOFTWARE\Policies\Microsoft\Edge\LoopbackNetworkAllowedForUrls)", {{"1", origin}}},
      {R"(HKLM\SOFTWARE\Policies\Microsoft\Edge\LocalNetworkAccessAllowedForUrls)", {{"1", origin}}},
      {R"(HKLM\SOFTWARE\Policies\Mozilla\Firefox\LocalNetworkAccess\SkipDomains)",
       {{"1", std::string(kPlaceholderHost)}}},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix->RegistryValues(c.key), c.values) << c.key;
  // The key above SkipDomains: reg export would list the subkey's values with it.
  const Completed locked =
      prefix->Run("reg", {"query", R"(HKLM\SOFTWARE\Policies\Mozilla\Firefox\LocalNetworkAccess)", "/v", "Locked"});
  EXPECT_TRUE(std::regex_search(locked.out, std::regex(R"(Locked\s+REG_DWORD\s+0x1\b)"))) << locked.out << locked.err;

  ASSERT_EQ(Msiexec({"/x", WindowsPath(MsiOf(kVersion)), "/qn"}).status, 0) << last_log_;
  EXPECT_FALSE(fs::exists(InstallDir() / "policies"));
  EXPECT_FALSE(fs::exists(InstallDir() / "README.zh-CN.txt"));
  for (const char* vendor : {R"(HKLM\SOFTWARE\Policies\Google)", R"(HKLM\SOFTWARE\Policies\Microsoft\Edge)",
                             R"(HKLM\SOFTWARE\Policies\Mozilla)"}) {
    prefix->Run("reg", {"delete", vendor, "/f"});
  }
  fs::remove_all(InstallDir());
}

TEST_F(MsiWine, AnInstallOverAServiceOfTheSameNameFailsAndLeavesThatServiceAlone) {
  const std::string other = R"(C:\windows\system32\notepad.exe)";
  ASSERT_EQ(prefix->Run("sc", {"create", "Brindle", "binPath=", other}).status, 0);

  const Completed installed = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn", "MEMO=x"});
  EXPECT_EQ(installed.status, kInstallFailure) << last_log_;
  EXPECT_NE(last_log_.find(InCodePage936("Brindle：已有一个名为 Brindle 的服务，它运行的是 " + other +
                                         "，不是 Brindle：请先删除这个服务，再重新安装")),
            std::string::npos)
      << last_log_;
  EXPECT_EQ(prefix->RegistryValues(kServiceKey).value_or(Values{})["ImagePath"], other);
  EXPECT_FALSE(fs::exists(InstallDir()));
  EXPECT_TRUE(InstalledProducts().empty());
  EXPECT_EQ(prefix->Run("sc", {"delete", "Brindle"}).status, 0);
  fs::remove_all(InstallDir());
}

TEST_F(MsiWine, ABadSettingFailsTheInstallBeforeAnythingChanges) {
  // The log carries the refusal as the dialog would show it, Chinese included.
  const struct {
    const char* setting;
    const char* refusal;
  } cases[] = {
      {"HTTPPORT=80a", "Brindle：HTTPPORT 须为 0 到 65535 之间的端口号"},
      {"HTTPADDR=localhost", "Brindle：HTTPADDR 须为 IPv4 或 IPv6 地址，不带端口和方括号"},
      {"RESETFROM=10.0.0.5,mc.example.com",
       "Brindle：RESETFROM 须为逗号分隔的 IP 地址或地址段：“mc.example.com”既不是 IP 地址，也不是地址段"},
  };
  for (const auto& c : cases) {
    const Completed installed = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn", c.setting});
    EXPECT_EQ(installed.status, kInstallFailure) << c.setting << "\n" << last_log_;
    EXPECT_NE(last_log_.find(InCodePage936(c.refusal)), std::string::npos) << c.setting << "\n" << last_log_;
    EXPECT_EQ(ServiceState(), "") << c.setting;
    EXPECT_FALSE(fs::exists(InstallDir())) << c.setting;
    EXPECT_TRUE(InstalledProducts().empty()) << c.setting;
  }
}

TEST_F(MsiWine, ASettingTheFileWouldNotTakeFailsBeforeAnythingChangesAndLeavesNoService) {
  // conf\app.conf from an earlier install includes, after its mcaddr line, a file that sets mcaddr.
  fs::create_directories(InstallDir() / "conf");
  ASSERT_TRUE(platform::sys::WriteFileAtomically((InstallDir() / "conf/app.conf").string(),
                                                 "mcaddr = https://old.example/\ninclude override.conf\n"));
  ASSERT_TRUE(platform::sys::WriteFileAtomically((InstallDir() / "conf/override.conf").string(),
                                                 "mcaddr = https://other.example/\n"));
  const Completed refused = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn", "MCADDR=https://mc.example/"});
  EXPECT_EQ(refused.status, kInstallFailure) << last_log_;
  EXPECT_NE(last_log_.find("mcaddr"), std::string::npos) << last_log_;
  EXPECT_EQ(ServiceState(), "");
  EXPECT_FALSE(fs::exists(InstallDir() / "brindle.exe"));
  EXPECT_TRUE(InstalledProducts().empty());
  EXPECT_EQ(Read(InstallDir() / "conf/app.conf"), "mcaddr = https://old.example/\ninclude override.conf\n");

  // Nothing is left that stands in the way of the next install.
  fs::remove_all(InstallDir());
  const Completed installed = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn", "MCADDR=https://mc.example/"});
  ASSERT_EQ(installed.status, 0) << last_log_;
  EXPECT_TRUE(Eventually([] { return ServiceState() == "RUNNING"; }, 30s)) << ServiceState();
  ASSERT_EQ(Msiexec({"/x", WindowsPath(MsiOf(kVersion)), "/qn"}).status, 0) << last_log_;
  EXPECT_EQ(ServiceState(), "");
  fs::remove_all(InstallDir());
}

// Brindle unpacked from the zip package into a folder of drive C: (C:\Brindle-zip unless told) and
// installed there as a service by hand, with a machine token of its own.
class ZipInstall {
 public:
  ZipInstall(const FakeMc& mc, std::uint16_t port, std::string folder = "Brindle-zip")
      : folder_(std::move(folder)), dir_(prefix->dir() / "drive_c" / folder_) {
    fs::create_directories(dir_ / "conf");
    fs::copy_file(fs::path(BRINDLE_WINDOWS_BUILD_DIR) / "brindle.exe", dir_ / "brindle.exe");
    fs::copy(fs::path(BRINDLE_SOURCE_DIR) / "views", dir_ / "views", fs::copy_options::recursive);
    conf_ = "HttpPort = " + std::to_string(port) + "\nmcaddr = " + mc.BaseUrl() + "\nmcsecret = zip-secret\n" +
            "mcapi = acl\nmemo = zip\ninclude extra.conf\n";
    EXPECT_TRUE(platform::sys::WriteFileAtomically((dir_ / "conf/app.conf").string(), conf_));
    EXPECT_TRUE(platform::sys::WriteFileAtomically((dir_ / "conf/extra.conf").string(), "log_level = 6\n"));
  }
  ~ZipInstall() {
    prefix->Run("sc", {"delete", "Brindle"});
    for (const pid_t pid : ProcessesRunning(Program())) kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }

  // `brindle.exe install` and `brindle.exe start`, as the zip's README says.
  bool InstallAndStart(std::string& why) const {
    for (const char* word : {"install", "start"}) {
      const Completed done = prefix->Run(Program(), {word}, dir_);
      if (done.status != 0) {
        why = std::string(word) + ": " + done.err;
        return false;
      }
    }
    return Eventually([] { return prefix->ServiceState("Brindle") == "RUNNING"; }, 30s) &&
           Eventually([this] { return std::regex_match(Token(), std::regex("[0-9a-f]{32}")); }, 30s);
  }

  std::string Program() const {
    std::string windows_folder = folder_;
    std::ranges::replace(windows_folder, '/', '\\');
    return "C:\\" + windows_folder + "\\brindle.exe";
  }
  std::string Token() const { return Read(dir_ / "runtime/token"); }
  const std::string& conf() const { return conf_; }
  const fs::path& dir() const { return dir_; }

 private:
  std::string folder_;
  fs::path dir_;
  std::string conf_;
};

TEST_F(MsiWine, TakesOverAZipInstallWithItsTokenAndSettingsAndPutsItBackWhenTheInstallFails) {
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K-zip", 3600));
  const std::uint16_t port = FreePort();
  const ZipInstall zip(mc, port);
  std::string why;
  ASSERT_TRUE(zip.InstallAndStart(why)) << why << ServiceState();
  const std::string token = zip.Token();
  const std::string zip_command_line = prefix->RegistryValues(kServiceKey).value_or(Values{})["ImagePath"];
  EXPECT_EQ(zip_command_line, zip.Program() + " service");  // no blank in the path, no quotes
  EXPECT_FALSE(ProcessesRunning(zip.Program()).empty());
  const auto acl = [&] { return Fetch(port, "GET", "/index/acl").value_or(WireResponse{}).body; };

  // An install that fails in the middle of the take-over, once the old service is gone (a file
  // stands where the settings' folder must go), puts the zip install's service back, running.
  fs::create_directories(InstallDir());
  ASSERT_TRUE(platform::sys::WriteFileAtomically((InstallDir() / "conf").string(), "in the way"));
  const Completed failed = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn"});
  EXPECT_EQ(failed.status, kInstallFailure) << last_log_;
  EXPECT_TRUE(InstalledProducts().empty());
  EXPECT_EQ(prefix->RegistryValues(kServiceKey).value_or(Values{})["ImagePath"], zip_command_line);
  EXPECT_TRUE(Eventually([] { return ServiceState() == "RUNNING"; }, 30s)) << ServiceState() << last_log_;
  EXPECT_TRUE(Eventually([&] { return acl().find("K-zip") != std::string::npos; }, 30s)) << acl();
  EXPECT_NE(last_log_.find(InCodePage936("Brindle：已恢复 C:\\Brindle-zip\\ 的服务 Brindle")), std::string::npos)
      << last_log_;
  fs::remove_all(InstallDir());

  // Then the install succeeds: the MSI's service runs from INSTALLDIR as the same machine.
  const Completed installed = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn", "MEMO=taken over"});
  ASSERT_EQ(installed.status, 0) << last_log_;
  const std::string exe(kInstalledProgram);
  EXPECT_EQ(prefix->RegistryValues(kServiceKey).value_or(Values{})["ImagePath"], "\"" + exe + "\" service");
  ASSERT_TRUE(Eventually([] { return ServiceState() == "RUNNING"; }, 30s)) << ServiceState();
  EXPECT_TRUE(ProcessesRunning(zip.Program()).empty());
  EXPECT_EQ(Read(InstallDir() / "runtime/token"), token);
  EXPECT_EQ(Read(InstallDir() / "conf/extra.conf"), "log_level = 6\n");
  EXPECT_EQ(Read(InstallDir() / "conf/app.conf"), std::regex_replace(zip.conf(), std::regex("memo = zip"),
                                                                     "memo = taken over"));
  EXPECT_TRUE(Eventually([&] { return !ProcessesRunning(exe).empty(); }, 30s));
  // The new service's first request, after the zip install's.
  ASSERT_TRUE(Eventually([&] { return mc.Requests().back().body.find("memo=taken") != std::string::npos; }, 60s))
      << mc.Requests().back().body;
  const RecordedRequest request = mc.Requests().back();
  EXPECT_NE(request.body.find("token=" + token), std::string::npos) << request.body;
  EXPECT_NE(request.body.find("memo=taken+over"), std::string::npos) << request.body;
  EXPECT_TRUE(Eventually([&] { return acl().find("K-zip") != std::string::npos; }, 30s)) << acl();
  // The zip install's folder is left as it was, and the log says what was done.
  EXPECT_EQ(zip.Token(), token);
  EXPECT_EQ(Read(zip.dir() / "conf/app.conf"), zip.conf());
  for (const char* step :
       {"Brindle：将接管从 zip 包安装在 C:\\Brindle-zip\\ 的 Brindle",
        "Brindle：已从 C:\\Brindle-zip\\ 沿用 runtime\\token", "Brindle：C:\\Brindle-zip\\ 保持原样"}) {
    EXPECT_NE(last_log_.find(InCodePage936(step)), std::string::npos) << step << "\n" << last_log_;
  }
  EXPECT_NE(last_log_.find(InCodePage936("Brindle：已停止并删除 C:\\Brindle-zip\\ 的服务 Brindle")), std::string::npos)
      << last_log_;

  ASSERT_EQ(Msiexec({"/x", WindowsPath(MsiOf(kVersion)), "/qn"}).status, 0) << last_log_;
  EXPECT_EQ(ServiceState(), "");
  fs::remove_all(InstallDir());
}

// The zip's README suggests C:\Program Files\Brindle, where the MSI installs too: the running
// program is stopped before its file is replaced, and the token and settings are already there.
TEST_F(MsiWine, TakesOverAZipInstallInItsOwnFolder) {
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K-here", 3600));
  const std::uint16_t port = FreePort();
  const ZipInstall zip(mc, port, "Program Files/Brindle");
  std::string why;
  ASSERT_TRUE(zip.InstallAndStart(why)) << why << ServiceState();
  const std::string token = zip.Token();
  EXPECT_EQ(prefix->RegistryValues(kServiceKey).value_or(Values{})["ImagePath"], "\"" + zip.Program() + "\" service");

  const Completed installed = Msiexec({"/i", WindowsPath(MsiOf(kNextVersion)), "/qn"});
  ASSERT_EQ(installed.status, 0) << last_log_;
  ASSERT_TRUE(Eventually([] { return ServiceState() == "RUNNING"; }, 30s)) << ServiceState();
  EXPECT_EQ(FileVersionOf(InstallDir() / "brindle.exe"), std::string(kNextVersion) + ".0");
  EXPECT_EQ(zip.Token(), token);
  EXPECT_EQ(Read(InstallDir() / "conf/app.conf"), zip.conf());
  const auto acl = [&] { return Fetch(port, "GET", "/index/acl").value_or(WireResponse{}).body; };
  EXPECT_TRUE(Eventually([&] { return acl().find(token) != std::string::npos; }, 30s)) << acl();
  EXPECT_EQ(InstalledProducts().begin()->second["DisplayVersion"], kNextVersion);

  ASSERT_EQ(Msiexec({"/x", WindowsPath(MsiOf(kNextVersion)), "/qn"}).status, 0) << last_log_;
  EXPECT_EQ(ServiceState(), "");
}

// What Wine's msiexec does not show is read back from the built package.
std::string Table(const fs::path& msi, const std::string& table) {
  return RunToEnd({"msiinfo", "export", msi.string(), table}, {}, 30s).out;
}

TEST(MsiPackage, TheServiceRollbackRightsAndVersionAreInItsTables) {
  const fs::path msi = MsiOf(kVersion);
  // The rollback step is a real rollback action, run as LocalSystem, and no step runs brindle.exe.
  const std::string actions = Table(msi, "CustomAction");
  for (const char* row : {"PrepareInstall\t2049\tMsiActions\tPrepareInstall\t",
                          "RestoreZipService\t3393\tMsiActions\tRestoreZipService\t",
                          "TakeOverZipInstall\t3073\tMsiActions\tTakeOverZipInstall\t",
                          "WriteSettings\t3073\tMsiActions\tWriteSettings\t",
                          "SetServiceCommandLine\t3073\tMsiActions\tSetServiceCommandLine\t"}) {
    EXPECT_NE(actions.find(row), std::string::npos) << row << "\n" << actions;
  }
  EXPECT_EQ(actions.find("BrindleExe"), std::string::npos) << actions;

  // Every refusal comes before the installation starts; the old version goes inside it, so that a
  // failure rolls back to it; the take-over's rollback comes before the take-over.
  const std::string sequence = Table(msi, "InstallExecuteSequence");
  const auto step = [&](const std::string& action) {
    const std::regex row("(^|\n)" + action + "\t[^\t]*\t([0-9]+)\r?\n");
    std::smatch match;
    return std::regex_search(sequence, match, row) ? std::stoi(match[2]) : -1;
  };
  const std::vector<std::string> order = {"InstallValidate",   "PrepareInstall",     "InstallInitialize",
                                          "RemoveExistingProducts", "RestoreZipService", "TakeOverZipInstall",
                                          "StopServices",      "DeleteServices",     "InstallFiles",
                                          "WriteSettings",     "InstallServices",    "SetServiceCommandLine", "StartServices",
                                          "InstallFinalize"};
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_GT(step(order[i]), 0) << order[i] << "\n" << sequence;
    EXPECT_LT(step(order[i]), step(order[i + 1])) << order[i] << " before " << order[i + 1];
  }

  // The service as `brindle.exe install` registers it, the Chinese description included.
  EXPECT_NE(Table(msi, "ServiceInstall").find("BrindleService\tBrindle\tOakmere Brindle.\t16\t2\t0\t\t\t"
                                              "LocalSystem\t\tservice\tProgram\t青岚竹影访问控制小工具\r\n"),
            std::string::npos)
      << Table(msi, "ServiceInstall");
  // The database keeps its text in code page 936, which holds the Chinese texts (msiinfo shows them
  // as UTF-8 again); the summary's strings are read in that code page too.
  EXPECT_EQ(Table(msi, "_ForceCodepage").find("\r\n\r\n936\t_ForceCodepage\r\n"), 0u) << Table(msi, "_ForceCodepage");
  EXPECT_NE(
      Table(msi, "LaunchCondition").find("NOT WIX_DOWNGRADE_DETECTED\t" + std::string(kDowngradeRefusal) + "\r\n"),
      std::string::npos)
      << Table(msi, "LaunchCondition");
  EXPECT_NE(Table(msi, "_SummaryInformation").find("\n1\t936\r\n"), std::string::npos)
      << Table(msi, "_SummaryInformation");
  // Started on install; stopped on install and uninstall, waiting; deleted on uninstall.
  EXPECT_NE(Table(msi, "ServiceControl").find("BrindleService\tBrindle\t163\t\t1\tProgram"), std::string::npos);
  const std::string registry = Table(msi, "Registry");
  EXPECT_NE(registry.find("\tEventMessageFile\t#%%SystemRoot%\\System32\\EventCreate.exe\t"), std::string::npos)
      << registry;
  EXPECT_NE(registry.find("\t-\t\tEventLogSource"), std::string::npos) << registry;

  // The program carries its version; the folder its own rights, inheriting nothing.
  EXPECT_NE(Table(msi, "File").find("BrindleExe\tProgram\tbrindle.exe\t"), std::string::npos);
  EXPECT_NE(Table(msi, "File").find("\t" + std::string(kVersion) + ".0\t0\t"), std::string::npos)
      << Table(msi, "File");
  EXPECT_EQ(Table(msi, "MsiFileHash").find("BrindleExe"), std::string::npos);
  EXPECT_NE(Table(msi, "CreateFolder").find("INSTALLDIR\tProgram"), std::string::npos);
  EXPECT_NE(Table(msi, "MsiLockPermissionsEx")
                .find("InstallFolder\tINSTALLDIR\tCreateFolder\t"
                      "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"),
            std::string::npos)
      << Table(msi, "MsiLockPermissionsEx");
}

}  // namespace
}  // namespace brindle::test
