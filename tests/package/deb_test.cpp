// The Debian package made from this build: what it holds, how dpkg treats it, and that the agent
// runs from what it unpacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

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
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("brindle-deb-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const Completed made = RunToEnd({"cpack", "-G", "DEB", "--config", BRINDLE_CPACK_CONFIG, "-B", dir_.string()},
                                    {.working_directory = dir_.string()}, 240s);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    deb_ = dir_ / ("brindle_" BRINDLE_VERSION "_amd64.deb");
    ASSERT_TRUE(fs::exists(deb_)) << made.out;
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

  static inline fs::path dir_;
  static inline fs::path deb_;
};

TEST_F(DebPackage, HoldsTheAgentUnderOptWithItsUnitAndKeepsAnEditedConfiguration) {
  std::set<std::string> files;
  std::istringstream listing(Dpkg({"-c", deb_.string()}));
  for (std::string line; std::getline(listing, line);) {
    if (line.starts_with("-")) files.insert(line.substr(line.rfind(' ') + 1));
  }
  const std::set<std::string> expected = {
      "./opt/brindle/README.txt",       "./opt/brindle/brindle",      "./opt/brindle/brindle.service",
      "./opt/brindle/conf/app.conf",    "./opt/brindle/views/index/index.html",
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
  const fs::path bin = dir_ / "fake-bin";
  const fs::path calls = dir_ / "systemctl-calls";
  const fs::path systemd_dir = dir_ / "run-systemd-system";
  fs::create_directories(bin);
  std::ofstream(bin / "systemctl") << "#!/bin/sh\necho \"$*\" >> '" << calls.string() << "'\n";
  fs::permissions(bin / "systemctl", fs::perms::owner_all);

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
                 {.environment = {{"PATH", bin.string() + ":/usr/bin:/bin"}}}, 30s);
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

}  // namespace
}  // namespace brindle::test
