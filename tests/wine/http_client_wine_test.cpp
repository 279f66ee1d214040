// The WinHTTP client of the Windows build, run under Wine against the fake server on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <utility>

#include "support/fake_mc.h"
#include "support/process.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kProbe = fs::path(BRINDLE_WINDOWS_BUILD_DIR) / "tests" / "brindle_http_probe.exe";

ProcessOptions WineOptions() {
  return {.working_directory = fs::temp_directory_path().string(),
          .environment = {{"WINEPREFIX", BRINDLE_WINE_PREFIX},
                          {"WINEDEBUG", "-all"},
                          {"WINEDLLOVERRIDES", "mscoree,mshtml="}},
          .unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"}};
}

class HttpClientWine : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(fs::exists(kProbe)) << "build the Windows target brindle_http_probe first";
    fs::create_directories(BRINDLE_WINE_PREFIX);
  }
  static void TearDownTestSuite() { RunToEnd({BRINDLE_WINESERVER, "-k"}, WineOptions(), 30s); }

  // A probe that should end well within 30 s; one that hangs shows as a status of -1.
  static Completed Probe(const std::string& url, const std::string& body, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {BRINDLE_WINE64, kProbe.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {url, body});
    return RunToEnd(argv, WineOptions(), 30s);
  }

  // The probe with HTTP_PROXY as given and the other proxy variables unset (Windows' environment
  // ignores case, so the lower-case ones would stand for the upper-case ones).
  static Completed ProbeThroughProxy(const std::string& url, const std::string& proxy) {
    ProcessOptions options = WineOptions();
    options.environment["HTTP_PROXY"] = proxy;
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      options.unset_environment.push_back(name);
    }
    return RunToEnd({BRINDLE_WINE64, kProbe.string(), url, "a=1"}, options, 30s);
  }

  FakeMc mc_;
};

TEST_F(HttpClientWine, PostArrivesWithItsHeadersAndBody) {
  mc_.ReplyAlways(FakeMc::AclReply("wine-key", 60));
  const Completed result = Probe(mc_.BaseUrl() + "api/acl", "a=1&b=2");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "status 200\n" + FakeMc::AclReply("wine-key", 60).body);
  const auto requests = mc_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/acl");
  EXPECT_EQ(requests[0].body, "a=1&b=2");
  EXPECT_EQ(requests[0].Header("Content-Length"), "7");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].Header("Access-Token"), "probe");
  EXPECT_EQ(requests[0].Header("User-Agent"), "Brindle/" BRINDLE_VERSION);
  EXPECT_NE(requests[0].Header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(HttpClientWine, RedirectsAreFollowedByStatusAndGzipIsDecoded) {
  struct Case {
    int status;
    std::string method;
    std::string body;
  };
  for (const auto& [status, method, body] : std::vector<Case>{{302, "GET", ""}, {307, "POST", "a=1"}}) {
    FakeMc mc;
    Reply zipped = FakeMc::AclReply("zipped", 30);
    zipped.gzip = true;
    mc.ReplySequence({FakeMc::Redirect(status, "/next"), zipped});
    const Completed result = Probe(mc.BaseUrl() + "api/acl", "a=1");
    EXPECT_EQ(result.out, "status 200\n" + FakeMc::AclReply("zipped", 30).body) << status << result.err;
    const auto requests = mc.Requests();
    ASSERT_EQ(requests.size(), 2u) << status;
    EXPECT_EQ(requests[1].target, "/next") << status;
    EXPECT_EQ(requests[1].method, method) << status;
    EXPECT_EQ(requests[1].body, body) << status;
    EXPECT_EQ(requests[1].Header("Access-Token"), "probe") << status;
    // Only this module drops the form's type along with the body; WinHTTP's own redirects keep it.
    EXPECT_EQ(requests[1].Header("Content-Type").empty(), method == "GET") << status;
  }
}

TEST_F(HttpClientWine, RedirectLoopStopsAfterTen) {
  mc_.ReplyAlways(FakeMc::Redirect(302, "/loop"));
  const Completed result = Probe(mc_.BaseUrl() + "api/acl", "a=1");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "failure 1 Post \"" + mc_.BaseUrl() + "loop\": stopped after 10 redirects\n") << result.err;
  EXPECT_EQ(mc_.Requests().size(), 11u);
}

TEST_F(HttpClientWine, SequentialCallsReuseOneConnection) {
  mc_.ReplyAlways(FakeMc::AclReply("k", 60));
  const Completed result = Probe(mc_.BaseUrl() + "api/acl", "a=1", {"--repeat", "3"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(mc_.Requests().size(), 3u);
  EXPECT_EQ(mc_.Connections(), 1u);
}

TEST_F(HttpClientWine, DeadlineEndsASilentServerAsASendFailureAndASlowBodyAsAReadFailure) {
  // The probe prints the failure's kind: 1 for a send failure, 2 for a read failure.
  const std::pair<Reply, std::string_view> cases[] = {
      {Reply{.silent = true}, "1"},
      {Reply{.stream = Stream{.size = 1, .count = 1000, .pace = 100ms}}, "2"},
  };
  for (const auto& [reply, kind] : cases) {
    mc_.ReplyAlways(reply);
    const Completed result = Probe(mc_.BaseUrl() + "api/acl", "a=1", {"--deadline-ms", "1000"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out,
              "failure " + std::string(kind) + " Post \"" + mc_.BaseUrl() + "api/acl\": request timed out after 1 s\n");
  }
}

TEST_F(HttpClientWine, BodyOverTheCapIsAReadFailureWhetherDeclaredOrChunked) {
  for (const Stream& stream : {Stream{.size = 1001, .count = 1}, Stream{.size = 100, .count = 0}}) {
    mc_.ReplyAlways(Reply{.stream = stream});
    const Completed result = Probe(mc_.BaseUrl() + "api/acl", "a=1", {"--max-body", "1000"});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "failure 2 Post \"" + mc_.BaseUrl() + "api/acl\": response body larger than 1000 bytes\n");
  }
  mc_.ReplyAlways(Reply{.stream = Stream{.size = 1000, .count = 1}});
  const Completed fits = Probe(mc_.BaseUrl() + "api/acl", "a=1", {"--max-body", "1000"});
  EXPECT_EQ(fits.status, 0) << fits.err;
  EXPECT_EQ(fits.out, "status 200\n" + std::string(1000, 'x'));
}

TEST_F(HttpClientWine, BodyCutShortIsAReadFailure) {
  Reply reset;
  reset.body = std::string(4000, 'r');
  reset.reset_mid_body = true;
  mc_.ReplyAlways(reset);
  const Completed result = Probe(mc_.BaseUrl() + "api/acl", "a=1");
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(result.out.starts_with("failure 2 Post \"" + mc_.BaseUrl() + "api/acl\": ")) << result.out;
}

// The fake proxy challenges a request without credentials, as Squid does. Windows' WinHTTP may
// send Basic credentials with the first request; Wine's sends them only in answer to the challenge.
TEST_F(HttpClientWine, HttpProxyGetsTheDecodedCredentialsAsBasicAuthorization) {
  mc_.Handle([](const RecordedRequest& request) {
    if (request.Header("Proxy-Authorization").empty()) {
      return Reply{.status = 407,
                   .body = "who are you",
                   .headers = {{"Proxy-Authenticate", "Basic realm=\"brindle\""}}};
    }
    return FakeMc::AclReply("via-proxy", 60);
  });
  const std::string proxy_url = "http://us%65r:p%40ss%3Aw@127.0.0.1:" + std::to_string(mc_.port());
  const Completed result = ProbeThroughProxy("http://mc.invalid/api/acl", proxy_url);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, "status 200\n" + FakeMc::AclReply("via-proxy", 60).body);
  const auto requests = mc_.Requests();
  ASSERT_FALSE(requests.empty());
  for (const RecordedRequest& request : requests) {
    // WinHTTP names the port in the absolute form; curl does not.
    EXPECT_TRUE(request.target == "http://mc.invalid/api/acl" || request.target == "http://mc.invalid:80/api/acl")
        << request.target;
    EXPECT_EQ(request.body, "a=1");
  }
  EXPECT_EQ(requests.back().Header("Proxy-Authorization"), "Basic dXNlcjpwQHNzOnc=");  // user:p@ss:w
}

TEST_F(HttpClientWine, HttpProxyWithoutCredentialsGetsNoAuthorization) {
  mc_.ReplyAlways(FakeMc::AclReply("via-proxy", 60));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(mc_.port());
  const Completed result = ProbeThroughProxy("http://mc.invalid/api/acl", proxy_url);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const auto requests = mc_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Proxy-Authorization"), "");
}

TEST_F(HttpClientWine, ProxySchemeThatWinHttpCannotSpeakFailsNamingIt) {
  mc_.ReplyAlways(FakeMc::AclReply("via-proxy", 60));
  for (const std::string scheme : {"socks5", "https"}) {
    const std::string proxy_url = scheme + "://u:p@127.0.0.1:" + std::to_string(mc_.port());
    const Completed result = ProbeThroughProxy("http://mc.invalid/api/acl", proxy_url);
    EXPECT_EQ(result.status, 1) << proxy_url << result.err;
    EXPECT_EQ(result.out, "failure 1 Post \"http://mc.invalid/api/acl\": proxy scheme \"" + scheme +
                              "\" is not supported\n");
  }
  EXPECT_EQ(mc_.Requests().size(), 0u);
  EXPECT_EQ(mc_.Connections(), 0u);
}

}  // namespace
}  // namespace brindle::test
