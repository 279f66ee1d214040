// The agent fetching and renewing its key from a fake MC on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <cerrno>
#include <cstring>

#include <filesystem>
#include <regex>

#include "agent/addresses.h"
#include "platform/sys/crypto/crypto.h"
#include "platform/sys/files/file.h"
#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSecret = "s3cret";
const std::regex kKeyFetched(
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[I\] \[key_refresher\.cpp:\d+\]  登录acl key 获取成功，新key有效期至：\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)");

// A plain reference for the form escaping of an address list (letters, digits, dots stay).
std::string EscapeAddressList(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == ':') escaped += "%3A";
    else if (c == '/') escaped += "%2F";
    else if (c == ',') escaped += "%2C";
    else escaped += c;
  }
  return escaped;
}

class AgentWithMc : public testing::Test {
 protected:
  // The configuration of most tests here: the fake MC, the secret and a memo.
  std::string McConfig() const {
    return "mcaddr = " + mc_.BaseUrl() + "\nmcsecret = " + std::string(kSecret) +
           "\nmcapi = acl\nmemo = front-desk\nlog_level = 6\n";
  }
  // Starts the agent on the test's port, without waiting for it to listen: what these tests
  // watch is the refresher.
  void Start(AgentStart start) {
    start.port = port_;
    agent_.emplace(deployment_, std::move(start));
  }
  std::string Log() const { return deployment_.ReadFile("runtime/logs/system.log"); }
  bool LogEventuallyHas(std::string_view text, std::chrono::milliseconds timeout = 10s) const {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, timeout);
  }

  Deployment deployment_{BRINDLE_BINARY};
  const std::uint16_t port_ = FreePort();
  FakeMc mc_;
  std::optional<RunningAgent> agent_;
};

TEST_F(AgentWithMc, FetchesTheKeyAtStartWithASignedForm) {
  mc_.ReplyAlways(FakeMc::AclReply("K1", 3600));
  Start({.config = McConfig()});
  ASSERT_TRUE(mc_.WaitForRequests(1, 10s));
  ASSERT_TRUE(Eventually([&] { return std::regex_search(Log(), kKeyFetched); }, 10s)) << Log();

  const RecordedRequest request = mc_.Requests().at(0);
  const std::string token = deployment_.ReadFile("runtime/token");
  const std::string addr = deployment_.ReadFile("runtime/addr");
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/acl");
  EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.body, "addr=" + EscapeAddressList(addr) + "&memo=front-desk&token=" + token);
  EXPECT_EQ(request.Header("Access-Token"),
            platform::sys::Md5Hex("addr=" + addr + "&memo=front-desk&token=" + token + std::string(kSecret)).value());
  const std::string port = std::to_string(port_);
  EXPECT_TRUE(std::regex_match(addr, std::regex(R"(http://[\d.]+:)" + port + R"((,http://[\d.]+:)" + port + ")*")))
      << addr;
}

TEST_F(AgentWithMc, RenewsWhenTheLifetimeEndsAndRetriesAfterAFailure) {
  // A 16 s lifetime is due for renewal after 1 s, that is at the next pass 10 s later; the renewal
  // fails, and the retry 10 s after that brings the new key.
  mc_.ReplySequence({FakeMc::AclReply("K1", 16), Reply{.status = 500, .body = R"({"code":500,"msg":"busy"})"},
                     FakeMc::AclReply("K2", 3600)});
  Start({.config = McConfig()});
  ASSERT_TRUE(mc_.WaitForRequests(3, 30s)) << Log();
  const auto requests = mc_.Requests();
  EXPECT_TRUE(LogEventuallyHas("MC请求失败：[500]busy\n")) << Log();
  EXPECT_EQ(requests[0].body, requests[2].body);
}

#ifdef BRINDLE_LIBFAKETIME
// The wall clock set back a day just after a key came, as a time correction does: the key is
// still renewed when its lifetime really ends, not a day later. The 20 s key is due 5 s after it
// came, so the renewal comes with the next pass, 10 s after the first request. libfaketime moves
// the agent's wall clock alone; the clocks that count elapsed time stay real.
TEST_F(AgentWithMc, RenewsOnTimeAfterTheWallClockIsSetBack) {
  const std::filesystem::path offset_file = deployment_.dir() / "faketime-offset";
  ASSERT_TRUE(platform::sys::WriteFileAtomically(offset_file, "+0").has_value());
  mc_.ReplyAlways(FakeMc::AclReply("K1", 20));
  Start({.config = McConfig(),
         .process = {.environment = {{"LD_PRELOAD", BRINDLE_LIBFAKETIME},
                                     {"FAKETIME_TIMESTAMP_FILE", offset_file.string()},
                                     {"FAKETIME_NO_CACHE", "1"},
                                     {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}}}});
  ASSERT_TRUE(mc_.WaitForRequests(1, 10s)) << Log();
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(LogEventuallyHas("新key有效期至")) << Log();
  ASSERT_TRUE(platform::sys::WriteFileAtomically(offset_file, "-1d").has_value());
  ASSERT_TRUE(mc_.WaitForRequests(2, 20s)) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - first, 15s);
}
#endif

// One kind of failed refresh, with an answer from the MC, and the log line it leaves. Failures to
// send or to read the reply (a closed port, a reset in the body, and the rest) are the McFault
// rows, which also check "send data error" and the local answers meanwhile.
struct FailureCase {
  std::string name;
  Reply reply;
  std::string logged;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class AgentWithMcFailure : public AgentWithMc, public testing::WithParamInterface<FailureCase> {};

TEST_P(AgentWithMcFailure, LogsEachKindOfFailure) {
  const FailureCase& c = GetParam();
  mc_.ReplyAlways(c.reply);
  Start({.config =
             "mcaddr = " + mc_.BaseUrl() + "\nmcsecret = " + std::string(kSecret) + "\nmcapi = acl\nlog_level = 6\n"});
  EXPECT_TRUE(LogEventuallyHas("  " + c.logged)) << Log();
  EXPECT_EQ(Log().find("登录acl key 获取成功"), std::string::npos) << Log();
}

const FailureCase kFailures[] = {
    {"HttpErrorStatusWithAnEnvelope", Reply{.status = 503, .body = R"({"code":503,"msg":"维护中"})"},
     "MC请求失败：[503]维护中\n"},
    {"HttpErrorStatusWithAPage", Reply{.status = 502, .body = "<html><body>502 Bad Gateway</body></html>"},
     "MC请求失败：[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
     "invalid literal; last read: '<'\n"},
    {"EmptyBody", Reply{.body = ""},
     "MC请求失败：[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
     "unexpected end of input; expected '[', '{', or a literal\n"},
    {"EnvelopeNotAnObject", Reply{.body = R"([{"code":200}])"},
     "MC请求失败：McRet 类型的值应为 JSON 对象，实际为 JSON 数组\n"},
    {"EnvelopeCodeNotANumber", Reply{.body = R"({"code":"200"})"},
     "MC请求失败：字段 McRet.code 应为 int64 整数，实际为 JSON 字符串\n"},
    {"EnvelopeCodeNotSuccess", Reply{.body = R"({"code":401,"msg":"签名错误"})"}, "MC请求失败：[401]签名错误\n"},
    {"NullBody", Reply{.body = "null"}, "MC请求失败：[0]\n"},
    {"DataNotAnObject", Reply{.body = R"({"code":200,"data":"K"})"},
     R"(MC返回结果不正确：{"code":200,"data":"K"})"
     "\n"},
    {"ExpireNotAnInteger", Reply{.body = R"({"code":200,"data":{"acl_key":"K","expire":3600.5}})"},
     R"(MC返回结果不正确：{"code":200,"data":{"acl_key":"***","expire":3600.5}})"
     "\n"},
    {"KeyNotAString", Reply{.body = R"({"code":200,"data":{"acl_key":7,"expire":60}})"},
     R"(MC返回结果不正确：{"code":200,"data":{"acl_key":7,"expire":60}})"
     "\n"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, AgentWithMcFailure, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(AgentWithMc, UnusableAddressFileIsLoggedAndTheRefreshGoesOn) {
  if (agent::GetIPs().empty()) GTEST_SKIP() << "this machine has no address to write";
  std::filesystem::create_directories(deployment_.dir() / "runtime" / "addr");  // a directory in the way
  mc_.ReplyAlways(FakeMc::AclReply("K", 3600));
  Start({.config = McConfig()});
  ASSERT_TRUE(mc_.WaitForRequests(1, 10s));
  const std::string addr = (deployment_.dir() / "runtime" / "addr").string();
  const std::string in_the_way = std::strerror(EISDIR);
  EXPECT_TRUE(LogEventuallyHas("  写入地址临时文件出错：无法打开 " + addr + "：" + in_the_way + "\n")) << Log();
  EXPECT_TRUE(LogEventuallyHas("  获取竹影本地地址出错：无法读取 " + addr + "：" + in_the_way + "\n")) << Log();
  EXPECT_EQ(mc_.Requests()[0].body.rfind("addr=&memo=front-desk&token=", 0), 0u) << mc_.Requests()[0].body;
}

TEST_F(AgentWithMc, IncompleteSettingsMakeNoRefresher) {
  Start({.config = "mcaddr = " + mc_.BaseUrl() + "\nmcapi = acl\nlog_level = 3\n", .whole_config = true});
  EXPECT_TRUE(LogEventuallyHas("  [E] [start_up.cpp:")) << Log();
  EXPECT_TRUE(LogEventuallyHas("  请配置mc地址、密钥、API地址后再重启服务\n")) << Log();
  EXPECT_EQ(mc_.Requests().size(), 0u);
}

TEST_F(AgentWithMc, FollowsRedirectsAndDecodesGzip) {
  mc_.Handle([](const RecordedRequest& request) {
    if (request.target == "/api/acl") return FakeMc::Redirect(307, "/moved/acl");
    if (request.target == "/moved/acl") return FakeMc::Redirect(302, "/final");
    Reply reply = FakeMc::AclReply("K-final", 3600);
    reply.gzip = true;
    return reply;
  });
  Start({.config = McConfig()});
  ASSERT_TRUE(mc_.WaitForRequests(3, 10s));
  ASSERT_TRUE(Eventually([&] { return std::regex_search(Log(), kKeyFetched); }, 10s)) << Log();
  const auto requests = mc_.Requests();
  EXPECT_EQ(requests[1].method, "POST");  // 307 repeats the request
  EXPECT_EQ(requests[1].body, requests[0].body);
  EXPECT_EQ(requests[2].method, "GET");  // 302 turns it into a GET without body
  EXPECT_EQ(requests[2].body, "");
  EXPECT_EQ(requests[2].Header("Access-Token"), requests[0].Header("Access-Token"));
}

TEST_F(AgentWithMc, UsesTheProxyFromTheEnvironment) {
  FakeMc proxy;
  proxy.ReplyAlways(FakeMc::AclReply("via-proxy", 3600));
  Start({.config = "mcaddr = http://mc.invalid/\nmcsecret = s\nmcapi = acl\nlog_level = 6\n",
         .whole_config = true,
         .process = {.environment = {{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}},
                     .unset_environment = {"http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}}});
  ASSERT_TRUE(proxy.WaitForRequests(1, 10s));
  EXPECT_EQ(proxy.Requests()[0].target, "http://mc.invalid/api/acl");
  EXPECT_TRUE(Eventually([&] { return std::regex_search(Log(), kKeyFetched); }, 10s)) << Log();
}

}  // namespace
}  // namespace brindle::test
