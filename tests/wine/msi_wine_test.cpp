// The Windows installer under Wine's msiexec, as operators run it from group policy or an endpoint
// manager: a silent install with settings, an upgrade, a refused downgrade, an uninstall, and an
// install that fails and rolls back. A prefix of its own in the zh-CN locale, made once for the
// program: a service lives only as long as the prefix's wineserver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "platform/config/config.h"
#include "platform/sys/file.h"
#include "platform/sys/md5.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "service_registration.h"
#include "wine_prefix.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kMsiDir = fs::path(BRINDLE_WINDOWS_BUILD_DIR) / "msi-test";
const fs::path kPrefix = BRINDLE_MSI_WINE_PREFIX;
constexpr std::string_view kVersion = BRINDLE_VERSION;
constexpr std::string_view kNextVersion = BRINDLE_NEXT_VERSION;
constexpr std::string_view kUninstallKey = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall)";
// msiexec's "fatal error during installation", as a Linux exit status (its low byte) under Wine.
constexpr int kInstallFailure = 1603 % 256;

std::unique_ptr<WinePrefix> prefix;

fs::path MsiOf(std::string_view version) { return kMsiDir / ("brindle-" + std::string(version) + "-x64.msi"); }

fs::path InstallDir() { return prefix->dir() / "drive_c" / "Program Files" / "Brindle"; }

using Values = std::map<std::string, std::string>;

std::string Read(const fs::path& file) { return platform::sys::ReadFile(file.string()).value_or(""); }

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
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(MsiOf(kVersion))) << "build the Windows target first";
    ASSERT_TRUE(fs::exists(MsiOf(kNextVersion))) << "build the Windows target first";
    // msiexec takes its command line through the locale: Chinese settings need a UTF-8 one.
    prefix = std::make_unique<WinePrefix>(kPrefix, std::map<std::string, std::string>{{"LANG", "zh_CN.UTF-8"}});
    std::string why;
    ASSERT_TRUE(prefix->Boot(why)) << why;
  }

  static void TearDownTestSuite() { prefix.reset(); }

  // Whatever a failed test left behind is removed, so that the next test starts clean.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const auto& version : {kNextVersion, kVersion}) Msiexec({"/x", WindowsPath(MsiOf(version)), "/qn"});
    prefix->Run("sc", {"delete", "Brindle"});
    for (const pid_t pid : ProcessesRunning(WindowsPath(InstallDir() / "brindle.exe"))) kill(pid, SIGKILL);
  }

  // msiexec with a verbose log; the log's text is kept for the test to read.
  Completed Msiexec(std::vector<std::string> args) {
    const fs::path log = kPrefix.parent_path() / ("brindle-msi-" + std::to_string(getpid()) + ".log");
    args.insert(args.end(), {"/l*v", WindowsPath(log)});
    Completed result = RunToEnd(prefix->Command("msiexec", args), prefix->Options(), 180s);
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
      Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn", "MCADDR=" + mc.BaseUrl(), "MCSECRET=" + secret,
               "MCAPI=acl", "MEMO=测试", "HTTPPORT=" + std::to_string(port)});
  ASSERT_EQ(installed.status, 0) << last_log_;

  // The service, registered as `brindle.exe install` registers it, runs and fetches the key.
  const std::string exe = R"(C:\Program Files\Brindle\brindle.exe)";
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

  // The settings are in conf\app.conf, the rest of the sample as it was.
  const std::string conf = Read(InstallDir() / "conf/app.conf");
  const auto sections = platform::config::ParseText(conf, "", [](std::string_view) { return std::string(); });
  ASSERT_TRUE(sections.has_value()) << sections.error().message;
  const platform::config::Config config(*sections, "prod", true);
  EXPECT_EQ(config.String("mcaddr"), mc.BaseUrl());
  EXPECT_EQ(config.String("mcsecret"), secret);
  EXPECT_EQ(config.String("mcapi"), "acl");
  EXPECT_EQ(config.String("memo"), "测试");
  EXPECT_EQ(config.String("HttpPort"), std::to_string(port));
  const std::string sample = Read(fs::path(BRINDLE_SOURCE_DIR) / "conf/app.conf");
  const std::regex settings_line(R"(^(mcaddr|mcsecret|mcapi|memo|HttpPort) =[^\n]*\n)", std::regex::multiline);
  EXPECT_EQ(std::regex_replace(conf, settings_line, ""), std::regex_replace(sample, settings_line, ""));

  // The secret stays out of the installer's log: the MSI names it (and the data that carries it to
  // the deferred step, where it is hex anyway) in MsiHiddenProperties, which Windows honours. Wine
  // does not and prints every property at the end; no other line may show it.
  const Completed properties = RunToEnd({"msiinfo", "export", MsiOf(kVersion).string(), "Property"}, {}, 30s);
  EXPECT_NE(properties.out.find("MsiHiddenProperties\tMCSECRET;WriteSettings"), std::string::npos) << properties.out;
  // The settings pass to the installation steps also in an elevated install started by a user.
  EXPECT_NE(properties.out.find("SecureCustomProperties\tWIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED;INSTALLDIR;"
                                "MCADDR;MCSECRET;MCAPI;MEMO;HTTPPORT\r\n"),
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

  // The operator edits the settings by hand; then the next version comes.
  const std::string edited = conf + "# edited by hand\r\nlog_level = 6\n";
  ASSERT_TRUE(platform::sys::WriteFileAtomically((InstallDir() / "conf/app.conf").string(), edited));
  const Completed upgraded = Msiexec({"/i", WindowsPath(MsiOf(kNextVersion)), "/qn"});
  ASSERT_EQ(upgraded.status, 0) << last_log_;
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

  // Uninstall: service, event-log source and program files go; the identity and settings stay.
  const Completed removed = Msiexec({"/x", WindowsPath(MsiOf(kNextVersion)), "/qn"});
  ASSERT_EQ(removed.status, 0) << last_log_;
  EXPECT_EQ(ServiceState(), "");
  EXPECT_EQ(prefix->RegistryValues(kServiceKey), std::nullopt);
  EXPECT_EQ(prefix->RegistryValues(kEventLogKey), std::nullopt);
  EXPECT_TRUE(InstalledProducts().empty());
  EXPECT_FALSE(fs::exists(InstallDir() / "brindle.exe"));
  EXPECT_FALSE(fs::exists(InstallDir() / "views"));
  EXPECT_EQ(Read(InstallDir() / "runtime/token"), token);
  EXPECT_EQ(Read(InstallDir() / "conf/app.conf"), edited);
  EXPECT_TRUE(Eventually([] { return ProcessesRunning(R"(C:\Program Files\Brindle\brindle.exe)").empty(); }, 30s));
  fs::remove_all(InstallDir());
}

TEST_F(MsiWine, AnInstallOverAServiceOfTheSameNameFailsAndLeavesThatServiceAlone) {
  const std::string other = R"(C:\windows\system32\notepad.exe)";
  ASSERT_EQ(prefix->Run("sc", {"create", "Brindle", "binPath=", other}).status, 0);

  const Completed installed = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn", "MEMO=x"});
  EXPECT_NE(installed.status, 0) << last_log_;
  // What brindle.exe said reaches msiexec's output or its log, depending on the system.
  EXPECT_NE((installed.err + installed.out + last_log_).find("install: service Brindle already exists"),
            std::string::npos)
      << last_log_;
  EXPECT_EQ(prefix->RegistryValues(kServiceKey).value_or(Values{})["ImagePath"], other);
  EXPECT_FALSE(fs::exists(InstallDir() / "brindle.exe"));
  EXPECT_TRUE(InstalledProducts().empty());
  EXPECT_EQ(prefix->Run("sc", {"delete", "Brindle"}).status, 0);
  fs::remove_all(InstallDir());
}

TEST_F(MsiWine, ABadSettingFailsTheInstallBeforeAnythingChanges) {
  const Completed installed = Msiexec({"/i", WindowsPath(MsiOf(kVersion)), "/qn", "HTTPPORT=80a"});
  EXPECT_EQ(installed.status, kInstallFailure) << last_log_;
  EXPECT_NE(last_log_.find("Brindle: HTTPPORT must be a port number from 0 to 65535"), std::string::npos)
      << last_log_;
  EXPECT_EQ(ServiceState(), "");
  EXPECT_FALSE(fs::exists(InstallDir()));
  EXPECT_TRUE(InstalledProducts().empty());
}

}  // namespace
}  // namespace brindle::test
