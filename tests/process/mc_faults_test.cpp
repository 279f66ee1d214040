// The agent against a management server that misbehaves or cannot be reached: every fault ends as
// one logged request failure, the refresher tries again at its next pass 10 s later, the agent's
// memory stays bounded whatever the server sends, and the local answers never wait for it.
//
// The retry's 10 s are proved exactly, with a manual clock, by the refresher's unit tests; here one
// quick fault and the fault that runs to the 60 s deadline wait for the real retry, in the plain
// build only. The other rows check what is theirs: the logged failure, memory, the answers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/sys/time/local_time.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"
#include "support/tls_server.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' own bookkeeping dwarfs the agent's memory
#else
constexpr bool kSanitized = false;
#endif

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kPeakMemoryLimitKiB = 100 * 1024;
// The agent reaches its management server directly, whatever proxy the test's environment names.
const ProcessOptions kNoProxy{.unset_environment = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                                    "NO_PROXY", "no_proxy", "REQUEST_METHOD"}};

enum class Target { kFakeMc, kClosedPort, kSelfSignedTls, kUnknownHost };
enum class Kind { kSend, kRead };  // a send failure also prints "send data error" on standard output

struct FaultCase {
  std::string name;
  Target target;
  std::function<Reply()> reply = {};  // the fake MC's answer to every request, made when needed
  std::string reason;                 // the client's reason after `访问 "URL" 失败：`, as a regular expression
  Kind kind;
  bool holds_a_key = false;   // the first request gets a key, the fault comes with its renewal
  bool runs_to_the_deadline = false;  // the request ends at the client's 60 s deadline
  bool waits_for_the_retry = false;   // also checks the next attempt, 10 s after the failure
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

std::string RegexEscape(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

TimePoint ParseLogTime(const std::string& stamp) {  // "2024/05/06 07:08:09.010"
  std::tm local{};
  local.tm_isdst = -1;
  std::sscanf(stamp.c_str(), "%d/%d/%d %d:%d:%d", &local.tm_year, &local.tm_mon, &local.tm_mday, &local.tm_hour,
              &local.tm_min, &local.tm_sec);
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  return platform::sys::FromLocalTime(local) + std::chrono::milliseconds(std::stoi(stamp.substr(20, 3)));
}

std::uint64_t PeakMemoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

class McFault : public testing::TestWithParam<FaultCase> {
 protected:
  std::string McAddr() {
    switch (GetParam().target) {
      case Target::kFakeMc: return mc_.BaseUrl();
      case Target::kClosedPort: return "http://127.0.0.1:" + std::to_string(FreePort()) + "/";
      case Target::kSelfSignedTls: return tls_.emplace().BaseUrl();
      case Target::kUnknownHost: return "http://nonexistent.invalid/";
    }
    return {};
  }

  // The failure lines logged so far, with their time stamps.
  std::vector<TimePoint> Failures(const std::regex& line) const {
    const std::string log = deployment_.ReadFile("runtime/logs/system.log");
    std::vector<TimePoint> stamps;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      stamps.push_back(ParseLogTime((*it)[1]));
    }
    return stamps;
  }

  void ExpectLocalAnswers(std::string_view key) {
    const auto acl = Fetch(port_, "GET", "/index/acl");
    ASSERT_TRUE(acl.has_value()) << "/index/acl did not answer";
    EXPECT_EQ(acl->body, R"({"code":200,"msg":"","data":{"acl":")" + std::string(key) + R"(","token":")" +
                             std::string(kToken) + R"("},"count":0})");
    const auto script = Fetch(port_, "GET", "/acl.js");
    ASSERT_TRUE(script.has_value()) << "/acl.js did not answer";
    EXPECT_EQ(script->status, 200);
    if (key.empty()) {
      EXPECT_EQ(script->body, "");
    } else {
      EXPECT_NE(script->body.find(key), std::string::npos) << script->body;
    }
  }

  Deployment deployment_{BRINDLE_BINARY};
  std::uint16_t port_ = FreePort();
  FakeMc mc_;
  std::optional<SelfSignedTlsServer> tls_;
  std::optional<RunningAgent> agent_;
};

TEST_P(McFault, IsLoggedAndRetriedWhileTheLocalAnswersGoOn) {
  const FaultCase& c = GetParam();
  if (c.runs_to_the_deadline && kSanitized) {
    GTEST_SKIP() << "the real 60 s deadline is waited for once, in the plain build";
  }
  const bool waits_for_the_retry = c.waits_for_the_retry && !kSanitized;
  if (c.holds_a_key) {
    mc_.ReplySequence({FakeMc::AclReply("K-held", 10), c.reply()});  // renewal due at the next pass
  } else if (c.reply) {
    mc_.ReplyAlways(c.reply());
  }
  const std::string mc_addr = McAddr();
  deployment_.WriteFile("runtime/token", kToken);
  agent_.emplace(deployment_,
                 AgentStart{.config = "mcaddr = " + mc_addr + "\nmcsecret = s\nmcapi = acl\nlog_level = 3\n",
                            .port = port_,
                            .process = kNoProxy});
  ASSERT_TRUE(agent_->WaitUntilListening());

  // While the faulty request is under way (or, for the quick faults, just after it) the agent
  // answers at once with what it holds.
  const std::string key = c.holds_a_key ? "K-held" : "";
  if (c.target == Target::kFakeMc) {
    ASSERT_TRUE(mc_.WaitForRequests(c.holds_a_key ? 2 : 1, 30s));
  }
  ExpectLocalAnswers(key);

  const std::regex failure(
      R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3})  \[E\] \[key_refresher\.cpp:\d+\]  MC请求失败：访问 ")" +
      RegexEscape(mc_addr + "api/acl") + "\" 失败：" + c.reason + "\n");
  ASSERT_TRUE(Eventually([&] { return !Failures(failure).empty(); }, c.runs_to_the_deadline ? 90s : 30s))
      << deployment_.ReadFile("runtime/logs/system.log");
  const TimePoint first_failure = Failures(failure).front();

  if (waits_for_the_retry && c.runs_to_the_deadline) {
    // A fault that takes the whole deadline is retried 10 s after it ended: seen at the server.
    const std::size_t before = c.holds_a_key ? 2 : 1;
    ASSERT_TRUE(mc_.WaitForRequests(before + 1, 30s));
    EXPECT_GE(mc_.Requests()[before].received - first_failure, 9500ms);
  } else if (waits_for_the_retry) {
    ASSERT_TRUE(Eventually([&] { return Failures(failure).size() >= 2; }, 30s))
        << deployment_.ReadFile("runtime/logs/system.log");
    EXPECT_GE(Failures(failure)[1] - first_failure, 9500ms);
  }
  ExpectLocalAnswers(key);

  const bool printed = agent_->Stdout().find("send data error") != std::string::npos;
  EXPECT_EQ(printed, c.kind == Kind::kSend) << agent_->Stdout();
  if (tls_) {
    EXPECT_GE(tls_->RefusedHandshakes(), 1u);  // the attempt got as far as the handshake
  }

  const std::uint64_t peak = PeakMemoryKiB(agent_->pid());
  RecordProperty("peak_memory_kib", std::to_string(peak));
  std::cout << c.name << ": peak memory (VmHWM) " << peak << " KiB\n";
  if (!kSanitized) {
    EXPECT_LT(peak, kPeakMemoryLimitKiB);
  }
}

// The client caps what it reads from the MC, raw or inflated, at 64 MiB.
constexpr std::string_view kTooLarge = "应答正文超过 67108864 字节";

INSTANTIATE_TEST_SUITE_P(
    Faults, McFault,
    testing::Values(
        FaultCase{
            .name = "ConnectionRefused",
            .target = Target::kClosedPort,
            .reason =
                R"(Failed to connect to 127\.0\.0\.1 port \d+ after \d+ ms: Couldn't connect to server( \(Connection refused\))?)",
            .kind = Kind::kSend,
            .waits_for_the_retry = true},
        FaultCase{.name = "UnknownHost",
                  .target = Target::kUnknownHost,
                  .reason = R"(Could not resolve host: nonexistent\.invalid)",
                  .kind = Kind::kSend},
        FaultCase{.name = "SelfSignedCertificate",
                  .target = Target::kSelfSignedTls,
                  .reason = R"(SSL certificate problem: self-signed certificate)",
                  .kind = Kind::kSend},
        FaultCase{.name = "RedirectLoop",
                  .target = Target::kFakeMc,
                  .reply = [] { return FakeMc::Redirect(302, "/api/acl"); },
                  .reason = "已跟随 10 次重定向，不再继续",
                  .kind = Kind::kSend},
        FaultCase{.name = "ResetMidBody",
                  .target = Target::kFakeMc,
                  .reply = [] { return Reply{.body = FakeMc::AclReply("K", 3600).body, .reset_mid_body = true}; },
                  .reason = R"(Recv failure: Connection reset by peer)",
                  .kind = Kind::kRead},
        FaultCase{.name = "EndlessBody",
                  .target = Target::kFakeMc,
                  .reply = [] { return Reply{.stream = Stream{}}; },
                  .reason = std::string(kTooLarge),
                  .kind = Kind::kRead},
        FaultCase{.name = "TwoGigabyteBody",
                  .target = Target::kFakeMc,
                  .reply = [] { return Reply{.stream = Stream{.size = 65536, .count = 32768}}; },
                  .reason = std::string(kTooLarge),
                  .kind = Kind::kRead},
        FaultCase{.name = "GzipBomb",
                  .target = Target::kFakeMc,
                  .reply = [] { return FakeMc::GzipBomb(1024); },
                  .reason = std::string(kTooLarge),
                  .kind = Kind::kRead},
        // One byte a second: the body would take a quarter of an hour, the request ends at its
        // 60 s deadline, and the key held from before stays in use meanwhile.
        FaultCase{.name = "SlowDrip",
                  .target = Target::kFakeMc,
                  .reply = [] { return Reply{.stream = Stream{.size = 1, .count = 1000, .pace = 1s}}; },
                  .reason = "请求超时（60 秒内未完成）",
                  .kind = Kind::kRead,
                  .holds_a_key = true,
                  .runs_to_the_deadline = true,
                  .waits_for_the_retry = true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

// A management server that tries to write log lines of its own, to reach the terminal with escape
// sequences or to get its key logged, and an address whose password must stay out of every output.
struct HostileCase {
  std::string name;
  std::optional<Reply> reply = {};  // none: the address carries user info and leads to a closed port
  std::string logged = {};          // the failure's line from the two blanks before its text, less the port
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.name; }

constexpr std::string_view kForgedStamp = "2026/01/01 00:00:00.000";
constexpr std::string_view kKey = "K-SECRET-123";

class HostileMc : public testing::TestWithParam<HostileCase> {
 protected:
  Deployment deployment_{BRINDLE_BINARY};
  std::uint16_t port_ = FreePort();
  FakeMc mc_;
};

// What must not be in an output: a line that starts with the forged time stamp, a CR, an escape
// sequence (the console's own colour around the level tag aside), the key, the password.
void ExpectNothingForged(const std::string& output, std::string_view what) {
  static const std::regex console_tag("\x1b\\[[\\d;]+m\\[[A-Z]\\]\x1b\\[0m");
  const std::string text = std::regex_replace(output, console_tag, "[tag]");
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
    EXPECT_FALSE(std::string_view(text).substr(line_start, line_end - line_start).starts_with(kForgedStamp))
        << what << ":\n"
        << output;
    line_start = line_end + 1;
  }
  EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos) << what << ":\n" << output;
  EXPECT_EQ(text.find(kKey), std::string::npos) << what << ":\n" << output;
  EXPECT_EQ(text.find("pw"), std::string::npos) << what << ":\n" << output;
}

TEST_P(HostileMc, ForgesNoLogLineAndGetsNoSecretLogged) {
  const HostileCase& c = GetParam();
  std::string mc_addr = mc_.BaseUrl();
  std::string logged = c.logged;
  if (c.reply) {
    mc_.ReplyAlways(*c.reply);
  } else {
    const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
    mc_addr = "http://user:pw@" + closed + "/";
    logged = std::regex_replace(logged, std::regex("HOST"), closed);
  }
  RunningAgent agent(deployment_, {.config = "mcaddr = " + mc_addr + "\nmcsecret = s\nmcapi = acl\nlog_level = 6\n",
                                   .port = port_,
                                   .process = kNoProxy});
  ASSERT_TRUE(agent.WaitUntilListening());
  // The failure is logged first, then echoed on the console.
  const auto log = [&] { return deployment_.ReadFile("runtime/logs/system.log"); };
  const auto holds_the_failure = [](const std::string& text) {
    return text.find("MC请求失败：") != std::string::npos || text.find("MC返回结果不正确：") != std::string::npos;
  };
  ASSERT_TRUE(Eventually([&] { return holds_the_failure(log()); }, 30s)) << log();
  ASSERT_TRUE(Eventually([&] { return holds_the_failure(agent.Stdout()); }, 10s)) << agent.Stdout();

  ExpectNothingForged(log(), "the log");
  ExpectNothingForged(agent.Stdout(), "standard output");
  ExpectNothingForged(agent.Stderr(), "standard error");
  EXPECT_NE(log().find(logged), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileMc,
    testing::Values(
        HostileCase{
            .name = "ForgedLineAndEscapesInTheMessage",
            .reply =
                Reply{.status = 500,
                      .body = R"({"code":500,"msg":"\n2026/01/01 00:00:00.000  [I]  FORGED LOG LINE\r\u001b[31m"})"},
            .logged = "  MC请求失败：[500]\\x0a2026/01/01 00:00:00.000  [I]  FORGED LOG LINE\\x0d\\x1b[31m\n"},
        HostileCase{
            .name = "KeyInAReplyThatDoesNotDecode",
            .reply = Reply{.body = R"({"code":200,"msg":")" + std::string("\xc2\x9b") +
                                   R"(31m","data":{"Acl_Key":"K-SECRET-123","expire":"x"}})"},
            .logged = R"(  MC返回结果不正确：{"code":200,"msg":"\x9b31m","data":{"Acl_Key":"***","expire":"x"}})"
                      "\n"},
        HostileCase{
            .name = "KeyInAReplyCutShort",
            .reply = Reply{.body = R"({"code":200,"data":{"acl_key":"K-SECRET-123)"},
            .logged =
                "  MC请求失败：[json.exception.parse_error.101] parse error at line 1, column 44: syntax error "
                "while parsing value - invalid string: missing closing quote（出错处的内容可能含 acl_key，已略去）\n"},
        HostileCase{.name = "PasswordInTheAddress",
                    .logged = R"(  MC请求失败：访问 "http://***@HOST/api/acl" 失败：Failed to connect to )"}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brindle::test
