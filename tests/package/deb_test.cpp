// The Linux packages made from this build: what the Debian package holds, how dpkg treats it, that
// the agent runs from what it unpacks, how both it and the tarball give out the configuration, and
// the bill of materials, third-party notices and build information beside the program in both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "package/bill_checks.h"
#include "package/operator_files.h"
#include "platform/sys/files/file.h"
#include "platform/version.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTarballFolder = "brindle-" + std::string(platform::kVersion) + "-linux-x86_64";

// The Debian package and the tarball, made by one cpack run and each unpacked once for the tests
// that only read them.
class LinuxPackages : public testing::Test {
 protected:
  // A failure here is only recorded: GoogleTest skips a suite whose set-up fails, and CTest
  // would count the skip as a pass.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("brindle-deb-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const Completed made = RunToEnd({"cpack", "--config", BRINDLE_CPACK_CONFIG, "-B", dir_.string()},
                                    {.working_directory = dir_.string()}, 240s);
    deb_ = dir_ / ("brindle_" + std::string(platform::kVersion) + "_amd64.deb");
    tarball_ = dir_ / (std::string(kTarballFolder) + ".tar.gz");
    if (made.status != 0 || !fs::exists(deb_) || !fs::exists(tarball_)) {
      setup_failure_ = "cpack: status " + std::to_string(made.status) + "\n" + made.out + made.err;
      return;
    }
    fs::create_directories(dir_ / "unpacked-tarball");
    const Completed extracted = RunToEnd({"dpkg-deb", "-x", deb_.string(), (dir_ / "unpacked-deb").string()}, {}, 120s);
    const Completed untarred =
        RunToEnd({"tar", "xzf", tarball_.string(), "-C", (dir_ / "unpacked-tarball").string()}, {}, 120s);
    if (extracted.status != 0 || untarred.status != 0) setup_failure_ = extracted.err + untarred.err;
  }
  void SetUp() override { ASSERT_EQ(setup_failure_, ""); }

  // Both packages as the bill's checks take them, the program and its bill in the folder they share.
  static std::vector<PackageUnderTest> Packages() {
    const auto package = [](std::string name, const fs::path& root) {
      return PackageUnderTest{.name = std::move(name),
                              .root = root,
                              .windows = false,
                              .programs = {{"brindle", root / "brindle", fs::path(BRINDLE_BUILD_DIR) / "brindle.map"}},
                              .build_dir = BRINDLE_BUILD_DIR,
                              .source_dir = BRINDLE_SOURCE_DIR,
                              .objdump = {}};
    };
    return {package("Debian package", dir_ / "unpacked-deb" / "opt" / "brindle"),
            package("tarball", dir_ / "unpacked-tarball" / kTarballFolder)};
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string Dpkg(const std::vector<std::string>& args) {
    std::vector<std::string> command{"dpkg-deb"};
    command.insert(command.end(), args.begin(), args.end());
    const Completed result = RunToEnd(command, {.working_directory = dir_.string()}, 60s);
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  static std::string Read(const fs::path& file) { return platform::sys::ReadFile(file.string()).value_or(""); }

  // A folder holding a systemctl that only records what it is asked, in the order asked.
  static fs::path FakeSystemctlFolder() {
    const fs::path bin = dir_ / "fake-bin";
    fs::create_directories(bin);
    std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$*\" >> '" << SystemctlCalls().string() << "'\n";
    fs::permissions(bin / "systemctl", fs::perms::owner_all);
    return bin;
  }
  static fs::path SystemctlCalls() { return dir_ / "systemctl-calls"; }

  // An empty tree for dpkg to install into, with a database of its own.
  static fs::path NewRoot(const std::string& name) {
    const fs::path root = dir_ / name;
    fs::remove_all(root);
    for (const char* folder : {"info", "updates", "triggers"}) fs::create_directories(root / "var/lib/dpkg" / folder);
    std::ofstream(root / "var/lib/dpkg" / "status");
    return root;
  }

  // dpkg itself installs the package into the tree and runs its scripts outside it, with DPKG_ROOT
  // set and the recording systemctl first on PATH; dependencies are not there to check, no
  // question is asked, and a user who is not root may do this too.
  static Completed DpkgInstall(const fs::path& root, const fs::path& deb) {
    return RunToEnd({"dpkg", "--root=" + root.string(), "--admindir=" + (root / "var/lib/dpkg").string(),
                     "--log=" + (root / "dpkg.log").string(), "--force-script-chrootless", "--force-not-root",
                     "--force-depends", "--force-confold", "-i", deb.string()},
                    {.environment = {{"PATH", FakeSystemctlFolder().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}}},
                    120s);
  }

  // This build's package made again as another version, its unpacked tree first changed the way an
  // older or a newer package would differ (dpkg does not check the md5sums when it installs).
  static fs::path Repack(const std::string& version, const std::function<void(const fs::path& tree)>& change) {
    const fs::path tree = dir_ / ("tree-" + version);
    fs::remove_all(tree);
    Dpkg({"-R", deb_.string(), tree.string()});
    const fs::path control = tree / "DEBIAN" / "control";
    const std::string fields = Read(control);
    std::ofstream(control) << std::regex_replace(fields, std::regex("\nVersion: [^\n]*"), "\nVersion: " + version);
    change(tree);
    const fs::path deb = dir_ / ("brindle_" + version + "_amd64.deb");
    Dpkg({"--root-owner-group", "-Znone", "-b", tree.string(), deb.string()});
    return deb;
  }

  static inline fs::path dir_;
  static inline fs::path deb_;
  static inline fs::path tarball_;
  static inline std::string setup_failure_;
};

TEST_F(LinuxPackages, HoldsTheAgentUnderOptWithItsUnitAndKeepsAnEditedConfiguration) {
  std::set<std::string> files;
  std::istringstream listing(Dpkg({"-c", deb_.string()}));
  for (std::string line; std::getline(listing, line);) {
    if (line.starts_with("-")) files.insert(line.substr(line.rfind(' ') + 1));
  }
  const std::set<std::string> expected = {"./opt/brindle/BUILD-INFO.txt",
                                          "./opt/brindle/README.zh-CN.txt",
                                          "./opt/brindle/README.txt",
                                          "./opt/brindle/THIRD-PARTY-NOTICES.txt",
                                          "./opt/brindle/brindle",
                                          "./opt/brindle/brindle.spdx.json",
                                          "./opt/brindle/brindle.service",
                                          "./opt/brindle/conf/app.conf",
                                          "./opt/brindle/policies/chromium/brindle.json",
                                          "./opt/brindle/policies/firefox/policies.json",
                                          "./opt/brindle/views/index/index.html",
                                          "./opt/brindle/views/index/js.html"};
  EXPECT_EQ(files, expected);

  EXPECT_EQ(Dpkg({"-f", deb_.string(), "Package"}), "brindle\n");
  EXPECT_EQ(Dpkg({"-f", deb_.string(), "Version"}), std::string(platform::kVersion) + "\n");
  EXPECT_NE(Dpkg({"-f", deb_.string(), "Depends"}).find("libcurl4"), std::string::npos);

  const fs::path control = dir_ / "control";
  Dpkg({"-e", deb_.string(), control.string()});
  EXPECT_EQ(Read(control / "conffiles"), "/opt/brindle/conf/app.conf\n");
}

// The maintainer scripts as dpkg runs them, with a systemctl that only records what it is asked and
// the test's own folder standing for /run/systemd/system (present: systemd runs; absent: it does not).
TEST_F(LinuxPackages, MaintainerScriptsEnableAndStartTheUnitOnlyWhereSystemdRuns) {
  const fs::path control = dir_ / "control-scripts";
  Dpkg({"-e", deb_.string(), control.string()});
  const fs::path bin = FakeSystemctlFolder();
  const fs::path calls = SystemctlCalls();
  const fs::path systemd_dir = dir_ / "run-systemd-system";
  // The scripts' files are looked for in an empty tree, never in this machine's /opt/brindle.
  const fs::path root = NewRoot("root-empty");

  const auto run = [&](const std::string& script, const std::string& argument, bool systemd_runs) {
    fs::remove(calls);
    if (systemd_runs) fs::create_directories(systemd_dir);
    else fs::remove_all(systemd_dir);
    const fs::path copy = dir_ / (script + ".test");
    std::ofstream(copy) << std::regex_replace(Read(control / script), std::regex("/run/systemd/system"),
                                              systemd_dir.string());
    EXPECT_TRUE((fs::status(control / script).permissions() & fs::perms::owner_exec) != fs::perms::none) << script;
    const Completed result =
        RunToEnd({"/bin/sh", copy.string(), argument},
                 {.environment = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"DPKG_ROOT", root.string()}}}, 30s);
    EXPECT_EQ(result.status, 0) << script << " " << argument << result.err;
    return Read(calls);
  };
  EXPECT_EQ(run("postinst", "configure", true), "enable /opt/brindle/brindle.service\nrestart brindle.service\n");
  EXPECT_EQ(run("prerm", "remove", true), "stop brindle.service\ndisable brindle.service\n");
  EXPECT_EQ(run("prerm", "upgrade", true), "stop brindle.service\n");
  for (const auto& [script, argument] : {std::pair{"postinst", "configure"}, {"prerm", "remove"}}) {
    EXPECT_EQ(run(script, argument, false), "") << script << " without systemd";
  }
}

// The permission bits as ls -l's octal, such as "0600".
std::string ModeOf(const fs::path& file) {
  std::ostringstream mode;
  mode << std::oct << std::setw(4) << std::setfill('0')
       << (static_cast<unsigned>(fs::status(file).permissions()) & 07777);
  return mode.str();
}

// The configuration holds the MC secret once set up: the package installs it for root only, an
// upgrade that brings a new version of it keeps the mode the operator gave it, and an upgrade from a
// package that installed it for everyone to read (0644) tightens that.
TEST_F(LinuxPackages, InstallsTheConfigurationForRootOnlyAndUpgradesKeepTheOperatorsOwnMode) {
  const fs::path conf = "opt/brindle/conf/app.conf";
  const fs::path machine = NewRoot("root-machine");
  const Completed fresh = DpkgInstall(machine, deb_);
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_EQ(ModeOf(machine / conf), "0600");

  // The operator lets a group read it; the next version ships a changed configuration, which dpkg
  // puts in place of the unedited one.
  const std::string shipped = Read(machine / conf);
  fs::permissions(machine / conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path next = Repack(std::string(platform::kVersion) + "+next", [&](const fs::path& tree) {
    std::ofstream(tree / conf, std::ios::app) << "# changed in the next version\n";
  });
  const Completed upgraded = DpkgInstall(machine, next);
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  EXPECT_EQ(Read(machine / conf), shipped + "# changed in the next version\n");
  EXPECT_EQ(ModeOf(machine / conf), "0640");

  // An older package installed it as 0644 and its scripts knew nothing of modes; the operator set
  // the secret, and this version leaves the file as edited but for root only.
  const fs::path old = Repack(std::string(platform::kVersion) + "~old", [&](const fs::path& tree) {
    fs::permissions(tree / conf,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    fs::remove(tree / "DEBIAN" / "postinst");
  });
  const fs::path older_machine = NewRoot("root-older-machine");
  const Completed old_installed = DpkgInstall(older_machine, old);
  ASSERT_EQ(old_installed.status, 0) << old_installed.out << old_installed.err;
  ASSERT_EQ(ModeOf(older_machine / conf), "0644");
  std::ofstream(older_machine / conf, std::ios::app) << "mcsecret = the operator's\n";
  const Completed from_old = DpkgInstall(older_machine, deb_);
  ASSERT_EQ(from_old.status, 0) << from_old.out << from_old.err;
  EXPECT_EQ(Read(older_machine / conf), shipped + "mcsecret = the operator's\n");
  EXPECT_EQ(ModeOf(older_machine / conf), "0600");
}

// The Linux packages keep the repository's UTF-8 without a byte order mark and LF: the guides, the
// sample as it stands, and the browser policies for Chromium's and Firefox's policy folders with the
// placeholder to replace.
TEST_F(LinuxPackages, TheGuidesConfigurationAndPoliciesAreUtf8WithLfAndHoldThePlaceholders) {
  const fs::path root = dir_ / "root-files";
  Dpkg({"-x", deb_.string(), root.string()});
  const fs::path install = root / "opt" / "brindle";
  const std::string snippet = Read(fs::path(BRINDLE_SOURCE_DIR) / "packaging" / "page-snippet.html");
  ASSERT_FALSE(snippet.empty());
  for (const std::string guide : {"README.zh-CN.txt", "README.txt"}) {
    const std::string text = Read(install / guide);
    const auto checked = CheckLinuxText(text);
    EXPECT_TRUE(checked.has_value()) << guide << ": " << checked.error();
    EXPECT_NE(text.find(snippet), std::string::npos) << guide;
  }
  EXPECT_EQ(Read(install / "conf" / "app.conf"), Read(fs::path(BRINDLE_SOURCE_DIR) / "conf" / "app.conf"));

  const std::string origin(kPlaceholderOrigin);
  const auto chromium = nlohmann::json::parse(Read(install / "policies/chromium/brindle.json"), nullptr, false);
  EXPECT_EQ(chromium, (nlohmann::json{{"LoopbackNetworkAllowedForUrls", {origin}},
                                      {"LocalNetworkAccessAllowedForUrls", {origin}}}));
  const auto firefox = nlohmann::json::parse(Read(install / "policies/firefox/policies.json"), nullptr, false);
  EXPECT_EQ(firefox["policies"]["LocalNetworkAccess"],
            (nlohmann::json{{"SkipDomains", {std::string(kPlaceholderHost)}}, {"Locked", true}}));
  for (const std::string policy : {"policies/chromium/brindle.json", "policies/firefox/policies.json"}) {
    const auto checked = CheckLinuxText(Read(install / policy));
    EXPECT_TRUE(checked.has_value()) << policy << ": " << checked.error();
  }
}

TEST_F(LinuxPackages, ItsUnitStopsTheAgentWithSigintAndTheAgentRunsFromWhatItUnpacks) {
  const fs::path root = dir_ / "root";
  Dpkg({"-x", deb_.string(), root.string()});
  const fs::path install = root / "opt" / "brindle";
  const std::string unit = Read(install / "brindle.service");
  for (const std::string line : {"KillSignal=SIGINT", "Restart=on-failure", "WorkingDirectory=/opt/brindle",
                                 "ExecStart=/opt/brindle/brindle", "WantedBy=multi-user.target"}) {
    EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line;
  }
  // systemd's own check, with the unit's paths pointed at the unpacked copy.
  if (fs::exists("/usr/bin/systemd-analyze")) {
    const fs::path checked = dir_ / "brindle.service";
    std::ofstream(checked) << std::regex_replace(unit, std::regex("/opt/brindle"), install.string());
    const Completed verify = RunToEnd({"/usr/bin/systemd-analyze", "verify", checked.string()}, {}, 60s);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }

  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K-deb", 3600));
  RunningAgent agent(
      install, install / "brindle",
      {.config = "mcaddr = " + mc.BaseUrl() + "\nmcsecret = s\nmcapi = acl\nlog_level = 4\n", .listen_timeout = 30s});
  ASSERT_TRUE(agent.WaitUntilListening());
  const std::uint16_t port = agent.port();
  const auto acl = [&] { return Fetch(port, "GET", "/index/acl").value_or(WireResponse{}).body; };
  EXPECT_TRUE(Eventually([&] { return acl().find("K-deb") != std::string::npos; }, 30s)) << acl();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(30s), 0);
  EXPECT_NE(Read(install / "runtime" / "logs" / "system.log").find("  stop...\n"), std::string::npos);
}

// The tarball holds what the Debian package does and gives the configuration to its owner only too.
TEST_F(LinuxPackages, TheTarballHoldsThePackagesFilesAndTheConfigurationForItsOwnerOnly) {
  const Completed listed = RunToEnd({"tar", "tvzf", tarball_.string()}, {}, 60s);
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::string entry;
  std::set<std::string> files;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("/conf/app.conf")) entry = line;
    const std::string folder = std::string(kTarballFolder) + "/";
    if (line.starts_with("-") && line.find(folder) != std::string::npos) {
      files.insert(line.substr(line.find(folder) + folder.size()));
    }
  }
  EXPECT_TRUE(entry.starts_with("-rw------- ")) << listed.out;
  const std::set<std::string> expected = {"BUILD-INFO.txt",
                                          "README.zh-CN.txt",
                                          "README.txt",
                                          "THIRD-PARTY-NOTICES.txt",
                                          "brindle",
                                          "brindle.service",
                                          "brindle.spdx.json",
                                          "conf/app.conf",
                                          "policies/chromium/brindle.json",
                                          "policies/firefox/policies.json",
                                          "views/index/index.html",
                                          "views/index/js.html"};
  EXPECT_EQ(files, expected);
}

// Two builds of one commit make the same archives only when their entries come in one order and
// carry one time, whatever the order and times of the files cpack staged.
TEST_F(LinuxPackages, BothListTheirEntriesInNameOrderWithOneTime) {
  const struct {
    const char* name;
    std::vector<std::string> list;
  } archives[] = {{"tarball", {"tar", "--list", "--verbose", "--full-time", "-zf", tarball_.string()}},
                  {"Debian package", {"dpkg-deb", "--contents", deb_.string()}}};
  for (const auto& [name, list] : archives) {
    const Completed listed = RunToEnd(list, {.environment = {{"TZ", "UTC"}}}, 60s);
    ASSERT_EQ(listed.status, 0) << name << ": " << listed.err;
    // "-rw-r--r-- root/root 14482 2027-01-03 05:14:16 brindle-0.1.0-linux-x86_64/README.txt"
    EXPECT_EQ(ArchiveListingProblems(listed.out, {.time_column = 3, .time_width = 2, .name_column = 5}),
              std::vector<std::string>{})
        << name << ":\n"
        << listed.out;
  }
}

// The components each package's bill must show the program linked with, as the build links them.
const std::vector<KnownComponent> kLinuxComponents = {
    {"boost", kStaticLink}, {"nlohmann-json", kStaticLink}, {"fmt", kDynamicLink},         {"zlib", kDynamicLink},
    {"curl", kDynamicLink}, {"openssl", kDynamicLink},      {"gcc-runtime", kDynamicLink}, {"glibc", kDynamicLink}};

TEST_F(LinuxPackages, TheirBillOfMaterialsIsSpdx23WithLicencesOfTheSpdxList) {
  const auto lists = InstalledSpdxLists();
  ASSERT_TRUE(lists.has_value()) << lists.error();
  for (const auto& package : Packages()) {
    const auto problems = BillFormProblems(package, *lists);
    EXPECT_TRUE(problems.empty()) << Listed(problems);
  }
}

TEST_F(LinuxPackages, TheBillsChecksumsAreThoseOfTheProgramTheyCarry) {
  const auto problems = ProblemsOfEachBill(Packages(), ChecksumProblems);
  EXPECT_TRUE(problems.empty()) << Listed(problems);
}

TEST_F(LinuxPackages, TheBillListsEveryLibraryTheProgramUsesAndHowItIsLinked) {
  const auto problems = ProblemsOfEachBill(Packages(), [&](const PackageUnderTest& package, const Bill& bill) {
    return ComponentProblems(package, bill, kLinuxComponents);
  });
  EXPECT_TRUE(problems.empty()) << Listed(problems);
}

TEST_F(LinuxPackages, TheNoticesHoldEachComponentOfTheBillWithItsLicenceTexts) {
  const auto problems = ProblemsOfEachBill(Packages(), NoticeProblems);
  EXPECT_TRUE(problems.empty()) << Listed(problems);
}

TEST_F(LinuxPackages, TheBuildInformationNamesTheToolsAndVersionsAndNoFolderOfTheBuild) {
  const auto problems = ProblemsOfEachBill(Packages(), [&](const PackageUnderTest& package, const Bill& bill) {
    return BuildInfoProblems(package, bill, BRINDLE_CXX_COMPILER);
  });
  EXPECT_TRUE(problems.empty()) << Listed(problems);
}

}  // namespace
}  // namespace brindle::test
