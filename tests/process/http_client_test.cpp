// The HTTP client against the fake management server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "platform/http/client.h"
#include "support/fake_mc.h"
#include "support/http_client_cases.h"

namespace brindle::platform::http {
namespace {

using namespace std::chrono_literals;
using test::FakeMc;
using test::Reply;

// These tests send real requests over loopback and check what `Post` hands back: a `Response` with
// status and body, or a `Failure` with its kind and message. Each test scripts the fake server
// first and posts afterwards, through the fixture's client or one built with its own options.
// `EnvironmentOf` supplies the variables from a map and gives an empty string for a missing name,
// so proxy settings of the machine stay out of the clients built with it. The shared table runs
// the same client through a small adapter that turns results into plain outcomes.
Environment EnvironmentOf(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
}

// The table's `access_token` repeats this `Access-Token` value, so the two have to change
// together.
const std::vector<Header> kFormHeaders = {{"Content-Type", "application/x-www-form-urlencoded"},
                                          {"Access-Token", "0123abcd"}};

Reply Body(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

class HttpClient : public testing::Test {
 protected:
  std::expected<Response, Error> Post(const std::string& path, std::string_view body = "a=1&b=2") {
    return client_->Post(mc_.BaseUrl() + path, kFormHeaders, body);
  }

  FakeMc mc_;
  // Declared after `mc_`, so the client is destroyed before the server it talks to.
  std::unique_ptr<Client> client_ = NewClient({}, EnvironmentOf({}));
};

// The exchanges shared with the WinHTTP suite, over curl.
class HttpClientCases : public testing::TestWithParam<test::http_cases::Case> {};

TEST_P(HttpClientCases, RunsAsTheTableSays) {
  namespace cases = test::http_cases;
  const cases::Transport curl{
      .access_token = "0123abcd",
      .post = [](const std::string& url, const std::string& body, const cases::Limits& limits, int calls) {
        Options options;
        if (limits.deadline > 0ms) options.deadline = limits.deadline;
        if (limits.max_body > 0) options.max_body_bytes = limits.max_body;
        const auto client = NewClient(options, EnvironmentOf({}));
        std::vector<cases::Outcome> outcomes;
        for (int i = 0; i < calls; ++i) {
          const auto response = client->Post(url, kFormHeaders, body);
          outcomes.push_back(response
                                 ? cases::Outcome{.ok = true, .status = response->status, .body = response->body}
                                 : cases::Outcome{.kind = response.error().kind, .message = response.error().message});
        }
        return outcomes;
      }};
  test::http_cases::Run(GetParam(), curl);
}

INSTANTIATE_TEST_SUITE_P(Shared, HttpClientCases, testing::ValuesIn(test::http_cases::Cases()),
                         test::http_cases::CaseName);

TEST_F(HttpClient, AnyStatusComesBackAsAResponse) {
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {500, R"({"code":500,"msg":"internal"})"}, {404, ""}, {401, "denied"}, {201, "made"}}) {
    // The new reply replaces the last one, while client and server stay the same for all four
    // statuses.
    mc_.ReplyAlways(Body(status, body));
    const auto response = Post("api/acl");
    ASSERT_TRUE(response.has_value()) << status << ": " << response.error().message;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, body);
  }
}

TEST_F(HttpClient, GzipReplyIsDecoded) {
  Reply reply = FakeMc::AclReply("zipped", 60);
  reply.gzip = true;
  mc_.ReplyAlways(reply);
  const auto response = Post("api/acl");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, FakeMc::AclReply("zipped", 60).body);
  // The body is already inflated, so a remaining header would tell the caller to decode it a
  // second time.
  for (const Header& header : response->headers) EXPECT_NE(header.name, "Content-Encoding");
}

TEST_F(HttpClient, BrokenGzipIsAReadFailure) {
  Reply reply = Body(200, "not compressed at all");
  reply.headers = {{"Content-Encoding", "gzip"}};
  mc_.ReplyAlways(reply);
  const auto response = Post("api/acl");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::kReadFailed) << response.error().message;
}

TEST_F(HttpClient, SendFailuresCarryTheRequestAsContext) {
  unsigned short closed_port = 0;
  {
    FakeMc gone;
    closed_port = gone.port();
  }
  const std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/api/acl";
  const auto refused = client_->Post(refused_url, kFormHeaders, "a=1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::kSendFailed);
  EXPECT_TRUE(refused.error().message.starts_with("访问 \"" + refused_url + "\" 失败：")) << refused.error().message;

  const auto no_scheme = client_->Post("mc.example.com/api/acl", kFormHeaders, "a=1");
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_EQ(no_scheme.error().kind, ErrorKind::kSendFailed);
  EXPECT_EQ(no_scheme.error().message, R"(访问 "mc.example.com/api/acl" 失败：不支持协议 ""（只支持 http 和 https）)");

  const auto no_host = client_->Post("http:///api/acl", kFormHeaders, "a=1");
  ASSERT_FALSE(no_host.has_value());
  EXPECT_EQ(no_host.error().kind, ErrorKind::kSendFailed);
  EXPECT_EQ(no_host.error().message, R"(访问 "http:///api/acl" 失败：URL 中没有主机名)");
}

// curl sends the user info of the URL as Basic credentials, as before; the failure's URL, the
// one asked for or one a redirect led to, shows it as "***".
TEST_F(HttpClient, UserInfoGoesOnTheWireButNotIntoMessages) {
  mc_.ReplyAlways(FakeMc::Redirect(302, "/loop"));
  const std::string host_port = "127.0.0.1:" + std::to_string(mc_.port());
  const auto looped = client_->Post("http://user:pw@" + host_port + "/api/acl", kFormHeaders, "a=1");
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().message, "访问 \"http://***@" + host_port + "/loop\" 失败：已跟随 10 次重定向，不再继续");
  ASSERT_FALSE(mc_.Requests().empty());
  EXPECT_EQ(mc_.Requests()[0].Header("Authorization"), "Basic dXNlcjpwdw==");

  unsigned short closed_port = 0;
  {
    FakeMc gone;
    closed_port = gone.port();
  }
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
  const auto refused = client_->Post("http://user:pw@" + closed + "/api/acl", kFormHeaders, "a=1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("访问 \"http://***@" + closed + "/api/acl\" 失败："))
      << refused.error().message;
  EXPECT_EQ(refused.error().message.find("pw"), std::string::npos) << refused.error().message;
}

// A Location is the server's text, and so is the URL it leads to: in a failure both come escaped
// (C1 controls and bytes that are not UTF-8 as well) and cut to 200 bytes.
TEST_F(HttpClient, AServersLocationReachesTheFailureEscapedAndCut) {
  const std::string base = mc_.BaseUrl();
  const std::string c1_csi = "\xc2\x9b";
  const std::string lone_csi_byte = "\x9b";
  const std::string long_location = "http://[" + std::string(300, 'x');
  const std::string long_reason = "应答头 Location 的值 \"" + long_location + "\" 有误：无法解析 URL \"" +
                                  long_location + "\"：主机的 IPv6 地址缺少右方括号“]”";
  const struct {
    std::string name;
    std::string location;
    std::string message;
  } cases[] = {
      {"a Location that does not parse", "http://[::1/" + c1_csi + "31m" + lone_csi_byte,
       R"(应答头 Location 的值 "http://[::1/\x9b31m\x9b" 有误：无法解析 URL "http://[::1/\x9b31m\x9b"：主机的 IPv6 地址缺少右方括号“]”)"},
      {"a long Location", long_location,
       long_reason.substr(0, 200) + "…（已截断，原长 " + std::to_string(long_reason.size()) + " 字节）"},
  };
  for (const auto& c : cases) {
    mc_.ReplyAlways(FakeMc::Redirect(302, c.location));
    const auto response = Post("api/acl");
    ASSERT_FALSE(response.has_value()) << c.name;
    const std::string prefix = "访问 \"" + base + "api/acl\" 失败：";
    EXPECT_EQ(response.error().message, prefix + c.message) << c.name;
  }

  mc_.ReplyAlways(FakeMc::Redirect(302, "/loop" + c1_csi + "31m"));
  const auto looped = Post("api/acl");
  ASSERT_FALSE(looped.has_value());
  EXPECT_EQ(looped.error().message, "访问 \"" + base + "loop\\x9b31m\" 失败：已跟随 10 次重定向，不再继续");
}

TEST_F(HttpClient, InvalidUrlSendsNothing) {
  const std::string base = "http://127.0.0.1:" + std::to_string(mc_.port());
  for (const std::string& url : {base + "a/api/acl", base + "/api/%zz", base + "/api/acl?x=%4"}) {
    const auto response = client_->Post(url, kFormHeaders, "a=1");
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().kind, ErrorKind::kInvalidUrl) << url;
    EXPECT_TRUE(response.error().message.starts_with("无法解析 URL \"" + url + "\"：")) << response.error().message;
  }
  EXPECT_EQ(mc_.Connections(), 0u);
}

TEST_F(HttpClient, TlsHandshakeThatNeverEndsGivesUp) {
  // A listening socket that never accepts: the kernel completes the TCP handshake, nobody answers
  // the TLS one.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  client_ = NewClient({.connect_timeout = 1s, .tls_timeout = 1s}, EnvironmentOf({}));
  const auto started = std::chrono::steady_clock::now();
  const auto response =
      client_->Post("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/acl", kFormHeaders, "a=1");
  close(listener);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::kSendFailed) << response.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // far below the 60 s deadline
}

TEST_F(HttpClient, ProxyFromTheEnvironmentCarriesRequestsForOtherHosts) {
  FakeMc proxy;
  proxy.ReplyAlways(Body(200, "via proxy"));
  mc_.ReplyAlways(Body(200, "direct"));
  const auto client = NewClient({}, EnvironmentOf({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}));

  // Names under ".invalid" do not resolve, so an answer here can only have come through the proxy.
  const auto proxied = client->Post("http://mc.invalid/api/acl", kFormHeaders, "a=1");
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  // A proxy receives the whole URL as the target, where a direct server sees just the path.
  EXPECT_EQ(proxy.Requests()[0].target, "http://mc.invalid/api/acl");
  EXPECT_EQ(proxy.Requests()[0].body, "a=1");

  // The same client goes straight to a loopback address although `HTTP_PROXY` is set; the proxy's
  // count staying at one confirms it.
  const auto direct = client->Post(mc_.BaseUrl() + "api/acl", kFormHeaders, "a=1");
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(HttpClient, CallsFromSeveralThreadsAllSucceed) {
  Reply slow = Body(200, "ok");
  // The delay keeps requests in flight long enough for the threads to overlap inside the one
  // client.
  slow.delay = 50ms;
  mc_.ReplyAlways(slow);
  std::vector<std::jthread> threads;
  // Sized up front and never grown, with each thread writing only its own element, so no lock is
  // needed.
  std::vector<int> successes(4, 0);
  for (std::size_t t = 0; t < successes.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) successes[t] += Post("api/acl").has_value() ? 1 : 0;
    });
  }
  // Destroying a `jthread` joins it, so the counts are read only after all threads have finished.
  threads.clear();
  EXPECT_EQ(successes, std::vector<int>(4, 3));
  // Four threads of three calls make 12, which shows that no request was lost or sent twice.
  EXPECT_EQ(mc_.Requests().size(), 12u);
}

TEST_F(HttpClient, SharedClientIsOneInstanceThatWorks) {
  mc_.ReplyAlways(Body(200, "shared"));
  EXPECT_EQ(&SharedClient(), &SharedClient());
  const auto response = SharedClient().Post(mc_.BaseUrl() + "api/acl", kFormHeaders, "a=1");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->body, "shared");
}

}  // namespace
}  // namespace brindle::platform::http
