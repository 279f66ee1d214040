// The HTTP client against the fake management server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "platform/http/client.h"
#include "support/fake_mc.h"

namespace brindle::platform::http {
namespace {

using namespace std::chrono_literals;
using test::FakeMc;
using test::Reply;

Environment EnvironmentOf(std::map<std::string, std::string, std::less<>> variables) {
  return [variables = std::move(variables)](std::string_view name) {
    const auto found = variables.find(name);
    return found == variables.end() ? std::string() : found->second;
  };
}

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
  std::expected<Response, Failure> Post(const std::string& path, std::string_view body = "a=1&b=2") {
    return client_->Post(mc_.BaseUrl() + path, kFormHeaders, body);
  }

  FakeMc mc_;
  std::unique_ptr<Client> client_ = NewClient({}, EnvironmentOf({}));
};

TEST_F(HttpClient, PostArrivesWithItsHeadersAndBody) {
  mc_.ReplyAlways(FakeMc::AclReply("k1", 3600));
  const auto response = Post("api/acl?v=1");
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, FakeMc::AclReply("k1", 3600).body);

  const auto requests = mc_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/acl?v=1");
  EXPECT_EQ(request.body, "a=1&b=2");
  EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.Header("Content-Length"), "7");
  EXPECT_EQ(request.Header("Access-Token"), "0123abcd");
  EXPECT_EQ(request.Header("User-Agent"), "Brindle/" BRINDLE_VERSION);
  EXPECT_NE(request.Header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(HttpClient, AnyStatusComesBackAsAResponse) {
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {500, R"({"code":500,"msg":"internal"})"}, {404, ""}, {401, "denied"}, {201, "made"}}) {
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
  for (const Header& header : response->headers) EXPECT_NE(header.name, "Content-Encoding");
}

TEST_F(HttpClient, BrokenGzipIsAReadFailure) {
  Reply reply = Body(200, "not compressed at all");
  reply.headers = {{"Content-Encoding", "gzip"}};
  mc_.ReplyAlways(reply);
  const auto response = Post("api/acl");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Read) << response.error().message;
}

TEST_F(HttpClient, RedirectsChangeToGetOrRepeatThePostByStatus) {
  struct Case {
    int status;
    std::string location;  // BASE stands for the server's own origin
    std::string target;
    bool repeats_post;
  };
  const std::vector<Case> cases = {
      {301, "/moved", "/moved", false},
      {302, "BASE/elsewhere?x=1", "/elsewhere?x=1", false},
      {303, "other", "/api/other", false},
      {307, "/again", "/again", true},
      {308, "../up", "/up", true},
  };
  for (const auto& c : cases) {
    FakeMc mc;
    std::string location = c.location;
    if (location.starts_with("BASE/")) location.replace(0, 5, mc.BaseUrl());
    mc.ReplySequence({FakeMc::Redirect(c.status, location), Body(200, "done")});
    const auto response = client_->Post(mc.BaseUrl() + "api/acl", kFormHeaders, "a=1");
    ASSERT_TRUE(response.has_value()) << c.status << ": " << response.error().message;
    EXPECT_EQ(response->body, "done");
    const auto requests = mc.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.status;
    const auto& second = requests[1];
    EXPECT_EQ(second.target, c.target) << c.status;
    EXPECT_EQ(second.Header("Access-Token"), "0123abcd") << c.status;
    EXPECT_EQ(second.method, c.repeats_post ? "POST" : "GET") << c.status;
    EXPECT_EQ(second.body, c.repeats_post ? "a=1" : "") << c.status;
    EXPECT_EQ(second.Header("Content-Type").empty(), !c.repeats_post) << c.status;
  }
}

TEST_F(HttpClient, FollowsTenRedirectsAndStopsAtTheEleventh) {
  std::vector<Reply> replies(10, FakeMc::Redirect(302, "/loop"));
  replies.push_back(Body(200, "end"));
  mc_.ReplySequence(replies);
  const auto ten = Post("api/acl");
  ASSERT_TRUE(ten.has_value()) << ten.error().message;
  EXPECT_EQ(ten->body, "end");

  mc_.ReplyAlways(FakeMc::Redirect(307, "/loop"));
  const auto eleven = Post("api/acl");
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().kind, ErrorKind::Send);
  EXPECT_EQ(eleven.error().message, "Post \"" + mc_.BaseUrl() + "loop\": stopped after 10 redirects");
  EXPECT_EQ(mc_.Requests().size(), 11u + 11u);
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
  EXPECT_EQ(refused.error().kind, ErrorKind::Send);
  EXPECT_TRUE(refused.error().message.starts_with("Post \"" + refused_url + "\": ")) << refused.error().message;

  const auto no_scheme = client_->Post("mc.example.com/api/acl", kFormHeaders, "a=1");
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_EQ(no_scheme.error().kind, ErrorKind::Send);
  EXPECT_EQ(no_scheme.error().message, R"(Post "mc.example.com/api/acl": unsupported protocol scheme "")");
}

TEST_F(HttpClient, InvalidUrlSendsNothing) {
  const std::string base = "http://127.0.0.1:" + std::to_string(mc_.port());
  for (const std::string& url : {base + "a/api/acl", base + "/api/%zz", base + "/api/acl?x=%4"}) {
    const auto response = client_->Post(url, kFormHeaders, "a=1");
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().kind, ErrorKind::InvalidUrl) << url;
    EXPECT_TRUE(response.error().message.starts_with("parse \"" + url + "\": ")) << response.error().message;
  }
  EXPECT_EQ(mc_.Connections(), 0u);
}

TEST_F(HttpClient, DeadlineEndsASilentServerAsASendFailureAndASlowBodyAsAReadFailure) {
  struct Case {
    std::string name;
    Reply reply;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"no head", Reply{.silent = true}, ErrorKind::Send},
      {"a byte every 100 ms", Reply{.stream = test::Stream{.size = 1, .count = 1000, .pace = 100ms}}, ErrorKind::Read},
  };
  client_ = NewClient({.deadline = 1s}, EnvironmentOf({}));
  for (const auto& c : cases) {
    mc_.ReplyAlways(c.reply);
    const auto started = std::chrono::steady_clock::now();
    const auto response = Post("api/acl");
    ASSERT_FALSE(response.has_value()) << c.name;
    EXPECT_EQ(response.error().kind, c.kind) << c.name;
    EXPECT_EQ(response.error().message, "Post \"" + mc_.BaseUrl() + "api/acl\": request timed out after 1 s") << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << c.name;  // far below the 60 s default
  }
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
  EXPECT_EQ(response.error().kind, ErrorKind::Send) << response.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);  // far below the 60 s deadline
}

TEST_F(HttpClient, BodyCutShortIsAReadFailure) {
  Reply reset = Body(200, std::string(4000, 'r'));
  reset.reset_mid_body = true;
  mc_.ReplyAlways(reset);
  const auto response = Post("api/acl");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Read) << response.error().message;
}

TEST_F(HttpClient, BodyLimitAppliesToRawAndDecodedBodies) {
  struct Case {
    std::size_t size;
    bool gzip;
    bool accepted;
  };
  client_ = NewClient({.max_body_bytes = 1000}, EnvironmentOf({}));
  for (const auto& [size, gzip, accepted] : std::vector<Case>{
           {1000, false, true}, {1001, false, false}, {1000, true, true}, {1001, true, false}}) {
    Reply reply = Body(200, std::string(size, 'b'));
    reply.gzip = gzip;
    mc_.ReplyAlways(reply);
    const auto response = Post("api/acl");
    EXPECT_EQ(response.has_value(), accepted) << size << (gzip ? " gzip" : "");
    if (!response.has_value()) {
      EXPECT_EQ(response.error().kind, ErrorKind::Read) << response.error().message;
    }
  }
}

TEST_F(HttpClient, ProxyFromTheEnvironmentCarriesRequestsForOtherHosts) {
  FakeMc proxy;
  proxy.ReplyAlways(Body(200, "via proxy"));
  mc_.ReplyAlways(Body(200, "direct"));
  const auto client = NewClient({}, EnvironmentOf({{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}}));

  const auto proxied = client->Post("http://mc.invalid/api/acl", kFormHeaders, "a=1");
  ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
  EXPECT_EQ(proxied->body, "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, "http://mc.invalid/api/acl");
  EXPECT_EQ(proxy.Requests()[0].body, "a=1");

  const auto direct = client->Post(mc_.BaseUrl() + "api/acl", kFormHeaders, "a=1");
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

TEST_F(HttpClient, SequentialCallsReuseOneConnection) {
  mc_.ReplyAlways(FakeMc::AclReply("k", 60));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Post("api/acl").has_value());
  EXPECT_EQ(mc_.Requests().size(), 3u);
  EXPECT_EQ(mc_.Connections(), 1u);
}

TEST_F(HttpClient, CallsFromSeveralThreadsAllSucceed) {
  Reply slow = Body(200, "ok");
  slow.delay = 50ms;
  mc_.ReplyAlways(slow);
  std::vector<std::jthread> threads;
  std::vector<int> successes(4, 0);
  for (std::size_t t = 0; t < successes.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) successes[t] += Post("api/acl").has_value() ? 1 : 0;
    });
  }
  threads.clear();
  EXPECT_EQ(successes, std::vector<int>(4, 3));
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
