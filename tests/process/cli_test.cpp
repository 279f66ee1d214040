#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "support/deployment.h"
#include "support/http_wire.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsageStart = "Usage of brindle:\n";
constexpr std::string_view kInvalidLine = "read the content error: \"just a word\", should key = val\n";

class Cli : public testing::Test {
 protected:
  Completed Run(std::vector<std::string> args) {
    args.insert(args.begin(), deployment_.binary().string());
    return RunToEnd(args, {.working_directory = deployment_.dir().string()}, 30s);
  }

  Deployment deployment_{BRINDLE_BINARY};
};

TEST_F(Cli, UndefinedOptionPrintsTheMessageAndUsageWithStatus2) {
  for (const auto& [option, name] : std::vector<std::pair<std::string, std::string>>{
           {"-x", "x"}, {"--verbose", "verbose"}, {"-port=80", "port"}}) {
    const Completed result = Run({option, "install"});
    EXPECT_EQ(result.status, 2) << option;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("flag provided but not defined: -" + name + "\n" + std::string(kUsageStart)))
        << result.err;
  }
  EXPECT_FALSE(deployment_.Exists("runtime"));
}

TEST_F(Cli, HelpPrintsTheUsageWithStatus0) {
  for (const std::string option : {"-h", "-help", "--help"}) {
    const Completed result = Run({option});
    EXPECT_EQ(result.status, 0) << option;
    EXPECT_TRUE(result.err.starts_with(kUsageStart)) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(Cli, OtherWordsEndSilentlyWithStatus0) {
  deployment_.WriteConfig("log_level = 7\n");
  for (const std::string word : {"Stop", "restart", "SERVICE", "Install", "-"}) {
    const Completed result = Run({word, "-x"});  // options after the word are not looked at
    EXPECT_EQ(result.status, 0) << word;
    EXPECT_EQ(result.out, "") << word;
    EXPECT_EQ(result.err, "") << word;
  }
  EXPECT_FALSE(deployment_.Exists("runtime"));
}

// There is no service manager here: each service word says so and where the systemd unit is, and
// fails, so that no script takes it for done.
TEST_F(Cli, ServiceWordsFailWithStatus1AndSayWhy) {
  deployment_.WriteConfig("log_level = 7\n");
  for (const std::string word : {"install", "uninstall", "start", "stop"}) {
    const Completed result = Run({word});
    EXPECT_EQ(result.status, 1) << word;
    EXPECT_EQ(result.out, "") << word;
    EXPECT_EQ(result.err, word + ": this command manages the Windows service; on Linux the agent runs in the "
                                 "foreground, as a systemd service with the unit brindle.service that comes "
                                 "beside the program\n");
  }
  EXPECT_FALSE(deployment_.Exists("runtime"));
}

TEST_F(Cli, InvalidConfigurationEndsWithStatus2WhateverTheWord) {
  deployment_.WriteConfig("HttpPort = 8080\njust a word\n");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"service"}, {"install"}, {"restart"}, {"-x"}, {"-h"}}) {
    const Completed result = Run(args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, kInvalidLine);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_FALSE(deployment_.Exists("runtime"));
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
const std::regex kFileStopLine(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[W\] \[main\.cpp:\d+\]  stop\.\.\.\n$)");
const std::regex kConsoleStopLine(
    R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3} \x1b\[1;33m\[W\]\x1b\[0m \[main\.cpp:\d+\]  stop\.\.\.\n$)");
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
  const Outcome outcome = RunAndInterrupt("elsewhere/agent.log", "web server listening");
  EXPECT_EQ(outcome.status, 0);
  const std::regex plain(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[E\]  请配置mc地址、密钥、API地址后再重启服务\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[I\]  web server listening on :)" + port + R"(\n)"
                         R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[W\]  stop\.\.\.\n$)");
  EXPECT_TRUE(std::regex_match(outcome.log, plain)) << outcome.log;
  EXPECT_FALSE(deployment_.Exists("runtime/logs/system.log"));
}

}  // namespace
}  // namespace brindle::test
