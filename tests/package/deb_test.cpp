// The Linux packages made from this build: what the Debian package holds, how dpkg treats it, that
// the agent runs from what it unpacks, and how both it and the tarball give out the configuration.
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

#include "package/operator_files.h"
#include "platform/sys/files/file.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DebPackage : public testing::Test {
 protected:
  // A failure here is only recorded: GoogleTest skips a suite whose set-up fails, and CTest
  // would count the skip as a pass.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("brindle-deb-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const Completed made = RunToEnd({"cpack", "-G", "DEB", "--config", BRINDLE_CPACK_CONFIG, "-B", dir_.string()},
                                    {.working_directory = dir_.string()}, 240s);
    deb_ = dir_ / ("brindle_" BRINDLE_VERSION "_amd64.deb");
    if (made.status != 0 || !fs::exists(deb_)) {
      setup_failure_ = "cpack: status " + std::to_string(made.status) + "\n" + made.out + made.err;
    }
  }
  void SetUp() override { ASSERT_EQ(setup_failure_, ""); }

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
  static inline std::string setup_failure_;
};

TEST_F(DebPackage, HoldsTheAgentUnderOptWithItsUnitAndKeepsAnEditedConfiguration) {
  std::set<std::string> files;
  std::istringstream listing(Dpkg({"-c", deb_.string()}));
  for (std::string line; std::getline(listing, line);) {
    if (line.starts_with("-")) files.insert(line.substr(line.rfind(' ') + 1));
  }
  const std::set<std::string> expected = {"./opt/brindle/README.zh-CN.txt",
                                          "./opt/brindle/README.txt",
                                          "./opt/brindle/brindle",
                                          "./opt/brindle/brindle.service",
                                          "./opt/brindle/conf/app.conf",
                                          "./opt/brindle/policies/chromium/brindle.json",
                                          "./opt/brindle/policies/firefox/policies.json",
                                          "./opt/brindle/views/index/index.html",
                                          "./opt/brindle/views/index/js.html"};
  EXPECT_EQ(files, expected);

  EXPECT_EQ(Dpkg({"-f", deb_.string(), "Package"}), "brindle\n");
  EXPECT_EQ(Dpkg({"-f", deb_.string(), "Version"}), BRINDLE_VERSION "\n");
  EXPECT_NE(Dpkg({"-f", deb_.string(), "Depends"}).find("libcurl4"), std::string::npos);

  const fs::path control = dir_ / "control";
  Dpkg({"-e", deb_.string(), control.string()});
  EXPECT_EQ(Read(control / "conffiles"), "/opt/brindle/conf/app.conf\n");
}

// The maintainer scripts as dpkg runs them, with a systemctl that only records what it is asked and
// the test's own folder standing for /run/systemd/system (present: systemd runs; absent: it does not).
TEST_F(DebPackage, MaintainerScriptsEnableAndStartTheUnitOnlyWhereSystemdRuns) {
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
TEST_F(DebPackage, InstallsTheConfigurationForRootOnlyAndUpgradesKeepTheOperatorsOwnMode) {
  const fs::path conf = "opt/brindle/conf/app.conf";
  const fs::path machine = NewRoot("root-machine");
  const Completed fresh = DpkgInstall(machine, deb_);
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_EQ(ModeOf(machine / conf), "0600");

  // The operator lets a group read it; the next version ships a changed configuration, which dpkg
  // puts in place of the unedited one.
  const std::string shipped = Read(machine / conf);
  fs::permissions(machine / conf, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path next = Repack(BRINDLE_VERSION "+next", [&](const fs::path& tree) {
    std::ofstream(tree / conf, std::ios::app) << "# changed in the next version\n";
  });
  const Completed upgraded = DpkgInstall(machine, next);
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  EXPECT_EQ(Read(machine / conf), shipped + "# changed in the next version\n");
  EXPECT_EQ(ModeOf(machine / conf), "0640");

  // An older package installed it as 0644 and its scripts knew nothing of modes; the operator set
  // the secret, and this version leaves the file as edited but for root only.
  const fs::path old = Repack(BRINDLE_VERSION "~old", [&](const fs::path& tree) {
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
TEST_F(DebPackage, TheGuidesConfigurationAndPoliciesAreUtf8WithLfAndHoldThePlaceholders) {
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

TEST_F(DebPackage, ItsUnitStopsTheAgentWithSigintAndTheAgentRunsFromWhatItUnpacks) {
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
  const std::uint16_t port = FreePort();
  std::ofstream(install / "conf" / "app.conf") << "HttpPort = " << port << "\nmcaddr = " << mc.BaseUrl()
                                               << "\nmcsecret = s\nmcapi = acl\nlog_level = 4\n";
  Process agent({(install / "brindle").string()}, {.working_directory = install.string()});
  ASSERT_TRUE(WaitForListening(port, 30s)) << agent.Stderr();
  const auto acl = [&] { return Fetch(port, "GET", "/index/acl").value_or(WireResponse{}).body; };
  EXPECT_TRUE(Eventually([&] { return acl().find("K-deb") != std::string::npos; }, 30s)) << acl();
  agent.Signal(SIGINT);
  EXPECT_EQ(agent.Wait(30s), 0);
  EXPECT_NE(Read(install / "runtime" / "logs" / "system.log").find("  stop...\n"), std::string::npos);
}

// The tarball, unpacked by hand, holds what the Debian package does and gives the configuration to
// its owner only too.
TEST(LinuxTarball, HoldsThePackagesFilesAndTheConfigurationForItsOwnerOnly) {
  struct Folder {
    fs::path path = fs::temp_directory_path() / ("brindle-tgz-" + std::to_string(getpid()));
    ~Folder() { fs::remove_all(path); }
  } dir;
  fs::remove_all(dir.path);
  fs::create_directories(dir.path);
  const Completed made = RunToEnd({"cpack", "-G", "TGZ", "--config", BRINDLE_CPACK_CONFIG, "-B", dir.path.string()},
                                  {.working_directory = dir.path.string()}, 240s);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  const fs::path tarball = dir.path / ("brindle-" BRINDLE_VERSION "-linux-x86_64.tar.gz");
  const Completed listed = RunToEnd({"tar", "tvzf", tarball.string()}, {}, 60s);
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::string entry;
  std::set<std::string> files;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("/conf/app.conf")) entry = line;
    const std::string folder = "brindle-" BRINDLE_VERSION "-linux-x86_64/";
    if (line.starts_with("-") && line.find(folder) != std::string::npos) {
      files.insert(line.substr(line.find(folder) + folder.size()));
    }
  }
  EXPECT_TRUE(entry.starts_with("-rw------- ")) << listed.out;
  const std::set<std::string> expected = {"README.zh-CN.txt",
                                          "README.txt",
                                          "brindle",
                                          "brindle.service",
                                          "conf/app.conf",
                                          "policies/chromium/brindle.json",
                                          "policies/firefox/policies.json",
                                          "views/index/index.html",
                                          "views/index/js.html"};
  EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace brindle::test
