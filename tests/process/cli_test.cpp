#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/deployment.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/usage_text.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kInvalidLine = "read the content error: \"just a word\", should key = val\n";

class Cli : public testing::Test {
 protected:
  Completed Run(std::vector<std::string> args) {
    args.insert(args.begin(), deployment_.binary().string());
    return RunToEnd(args, {.working_directory = deployment_.dir().string()}, 30s);
  }

  Deployment deployment_{BRINDLE_BINARY};
};

// Every command line that ends the program at once: its status, what it says, and that it starts
// nothing (no runtime folder).
//   - An undefined option prints the message and the usage, status 2; -h prints the usage, status 0.
//   - Other words end silently with status 0, options after them unread.
//   - There is no service manager here: each service word says so and where the systemd unit is,
//     and fails, so that no script takes it for done.
//   - An invalid configuration ends every command line with status 2, whatever the word.
TEST_F(Cli, CommandLinesThatEndAtOnce) {
  const std::string usage(kUsageText);
  const std::string on_linux =
      "：此命令用于管理 Windows 服务；在 Linux 上代理程序在前台运行，要作为服务运行，请使用随程序提供的 systemd "
      "单元 brindle.service\n";
  const std::string invalid = "HttpPort = 8080\njust a word\n";
  const struct {
    std::string config;  // empty: no configuration file
    std::vector<std::string> args;
    int status;
    std::string err;  // standard error, whole
  } cases[] = {
      {"", {"-x", "install"}, 2, "flag provided but not defined: -x\n" + usage},
      {"", {"--verbose", "install"}, 2, "flag provided but not defined: -verbose\n" + usage},
      {"", {"-port=80", "install"}, 2, "flag provided but not defined: -port\n" + usage},
      {"", {"-h"}, 0, usage},
      {"", {"-help"}, 0, usage},
      {"", {"--help"}, 0, usage},
      {"log_level = 7\n", {"Stop", "-x"}, 0, ""},
      {"log_level = 7\n", {"restart", "-x"}, 0, ""},
      {"log_level = 7\n", {"SERVICE", "-x"}, 0, ""},
      {"log_level = 7\n", {"Install", "-x"}, 0, ""},
      {"log_level = 7\n", {"-", "-x"}, 0, ""},
      {"log_level = 7\n", {"install"}, 1, "install" + on_linux},
      {"log_level = 7\n", {"uninstall"}, 1, "uninstall" + on_linux},
      {"log_level = 7\n", {"start"}, 1, "start" + on_linux},
      {"log_level = 7\n", {"stop"}, 1, "stop" + on_linux},
      {invalid, {}, 2, std::string(kInvalidLine)},
      {invalid, {"service"}, 2, std::string(kInvalidLine)},
      {invalid, {"install"}, 2, std::string(kInvalidLine)},
      {invalid, {"restart"}, 2, std::string(kInvalidLine)},
      {invalid, {"-x"}, 2, std::string(kInvalidLine)},
      {invalid, {"-h"}, 2, std::string(kInvalidLine)},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& arg : c.args) line += " " + arg;
    SCOPED_TRACE("brindle" + line + (c.config.empty() ? "" : " with " + c.config));
    std::filesystem::remove(deployment_.dir() / "conf" / "app.conf");
    if (!c.config.empty()) deployment_.WriteConfig(c.config);
    const Completed result = Run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(deployment_.Exists("runtime"));
  }
}

TEST_F(Cli, ConfigurationIsFoundBesideTheProgramFromAnotherDirectory) {
  deployment_.WriteConfig("just a word\n");
  const Completed result =
      RunToEnd({deployment_.binary().string(), "restart"}, {.working_directory = "/"}, 30s);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, kInvalidLine);
}

// Runs the agent in the foreground, waits until it has set up its log, then interrupts it.
class ForegroundRun : public Cli {
 protected:
  struct Outcome {
    int status;
    std::string out;
    std::string log;
  };

  // Interrupts once the log exists and, when given, holds `start_up_line` (the last start-up step's).
  Outcome RunAndInterrupt(const std::string& log_relative = "runtime/logs/system.log",
                          std::string_view start_up_line = {}) {
    Process agent({deployment_.binary().string()}, {.working_directory = deployment_.dir().string()});
    EXPECT_TRUE(Eventually([&] { return deployment_.Exists(log_relative); }, 10s)) << agent.Stderr();
    EXPECT_TRUE(Eventually([&] { return deployment_.ReadFile(log_relative).find(start_up_line) != std::string::npos; },
                           10s));
    agent.Signal(SIGINT);
    const auto status = agent.Wait(10s);
    EXPECT_TRUE(status.has_value()) << "the agent did not stop on SIGINT";
    return {status.value_or(-1), agent.Stdout(), deployment_.ReadFile(log_relative)};
  }
};

// The last line after an interrupt; the lines before it are the start-up's own.
const std::regex kFileStopLine(
    R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[W\] \[agent_service\.cpp:\d+\]  stop\.\.\.\n$)");
const std::regex kConsoleStopLine(
    R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[1;33m\[W\]\x1b\[0m \[agent_service\.cpp:\d+\]  stop\.\.\.\n$)");
constexpr std::string_view kNoRefresher = "请配置mc地址、密钥、API地址后再重启服务";

TEST_F(ForegroundRun, WithoutConfigurationLogsNothingOfItsOwnAndNothingOnTheConsole) {
  const Outcome outcome = RunAndInterrupt();
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.log, "");
  EXPECT_EQ(outcome.out, "");
}

TEST_F(ForegroundRun, WarningLevelWritesStopToFileAndConsole) {
  deployment_.WriteConfig("log_level = 4\n");
  const Outcome outcome = RunAndInterrupt("runtime/logs/system.log", kNoRefresher);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_TRUE(std::regex_search(outcome.log, kFileStopLine)) << outcome.log;
  EXPECT_TRUE(std::regex_search(outcome.out, kConsoleStopLine)) << outcome.out;
}

TEST_F(ForegroundRun, ErrorLevelFiltersStop) {
  deployment_.WriteConfig("log_level = 3\n");
  const Outcome outcome = RunAndInterrupt("runtime/logs/system.log", kNoRefresher);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.log.find(kNoRefresher), std::string::npos) << outcome.log;
  EXPECT_EQ(outcome.log.find("stop..."), std::string::npos) << outcome.log;
  EXPECT_EQ(outcome.out.find("stop..."), std::string::npos) << outcome.out;
}

TEST_F(ForegroundRun, FileLineNumFalseDropsThePositionAndLogPathMovesTheFile) {
  const std::string port = std::to_string(FreePort());
  deployment_.WriteConfig("log_level = 7\nFileLineNum = false\nlog_path = elsewhere/agent.log\nHttpPort = " + port + "\n");
  const Outcome outcome = RunAndInterrupt("elsewhere/agent.log", "Web 服务器已开始监听");
  EXPECT_EQ(outcome.status, 0);
  const std::regex plain(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[E\]  请配置mc地址、密钥、API地址后再重启服务\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[I\]  Web 服务器已开始监听 :)" +
                         port +
                         R"(\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[W\]  stop\.\.\.\n$)");
  EXPECT_TRUE(std::regex_match(outcome.log, plain)) << outcome.log;
  EXPECT_FALSE(deployment_.Exists("runtime/logs/system.log"));
}

}  // namespace
}  // namespace brindle::test
