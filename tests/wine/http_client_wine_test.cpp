// The WinHTTP client of the Windows build, run under Wine against the fake server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>

#include "support/fake_mc.h"
#include "support/http_client_cases.h"
#include "support/process.h"
#include "support/tls_server.h"
#include "wine_support.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kProbe = fs::path(BRINDLE_WINDOWS_BUILD_DIR) / "tests" / "brindle_http_probe.exe";

// The probe's report of each call: "status N BYTES\n" and the body, or "failure KIND MESSAGE\n".
// Whatever cannot be read ends the list, so a probe that stopped early shows as too few calls.
std::vector<http_cases::Outcome> ParseProbeOutput(std::string_view out) {
  std::vector<http_cases::Outcome> outcomes;
  while (!out.empty()) {
    const auto end_of_line = out.find('\n');
    if (end_of_line == std::string_view::npos) break;
    const std::string line(out.substr(0, end_of_line));
    out.remove_prefix(end_of_line + 1);
    int status = 0;
    std::size_t bytes = 0;
    int kind = 0;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "status %d %zu%n", &status, &bytes, &consumed) == 2 &&
        static_cast<std::size_t>(consumed) == line.size() && bytes <= out.size()) {
      outcomes.push_back({.ok = true, .status = status, .body = std::string(out.substr(0, bytes))});
      out.remove_prefix(bytes);
    } else if (std::sscanf(line.c_str(), "failure %d %n", &kind, &consumed) == 1 && consumed > 0) {
      outcomes.push_back(
          {.kind = static_cast<platform::ErrorKind>(kind), .message = line.substr(static_cast<std::size_t>(consumed))});
    } else {
      break;
    }
  }
  return outcomes;
}

class HttpClientWine : public testing::Test {
 protected:
  // A failure here is only recorded: GoogleTest skips a suite whose set-up fails, and CTest
  // would count the skip as a pass.
  static void SetUpTestSuite() {
    fs::create_directories(BRINDLE_WINE_PREFIX);
    setup_failure_ =
        fs::exists(kProbe) ? StartWineServer(Options()) : "build the Windows target brindle_http_probe first";
  }
  static void TearDownTestSuite() { StopWineServer(Options()); }
  void SetUp() override { ASSERT_EQ(setup_failure_, ""); }

  static ProcessOptions Options() { return WineOptions(fs::temp_directory_path()); }

  // A probe that should end well within 30 s; one that hangs shows as a status of -1.
  static Completed Probe(const std::string& url, const std::string& body, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {BRINDLE_WINE64, kProbe.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {url, body});
    return RunToEnd(argv, Options(), 30s);
  }

  // The probe with HTTP_PROXY as given and the other proxy variables unset (Windows' environment
  // ignores case, so the lower-case ones would stand for the upper-case ones).
  static Completed ProbeThroughProxy(const std::string& url, const std::string& proxy) {
    ProcessOptions options = Options();
    options.environment["HTTP_PROXY"] = proxy;
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      options.unset_environment.push_back(name);
    }
    return RunToEnd({BRINDLE_WINE64, kProbe.string(), url, "a=1"}, options, 30s);
  }

  static inline std::string setup_failure_;
  FakeMc mc_;
};

// The exchanges shared with the curl suite, over WinHTTP.
class HttpClientWineCases : public HttpClientWine, public testing::WithParamInterface<http_cases::Case> {};

TEST_P(HttpClientWineCases, RunsAsTheTableSays) {
  const http_cases::Transport winhttp{
      .access_token = "probe",
      .post = [](const std::string& url, const std::string& body, const http_cases::Limits& limits, int calls) {
        std::vector<std::string> options = {"--repeat", std::to_string(calls)};
        if (limits.deadline > 0ms) options.insert(options.end(), {"--deadline-ms", std::to_string(limits.deadline.count())});
        if (limits.max_body > 0) options.insert(options.end(), {"--max-body", std::to_string(limits.max_body)});
        const Completed result = Probe(url, body, options);
        auto outcomes = ParseProbeOutput(result.out);
        const bool all_ok = std::ranges::all_of(outcomes, [](const auto& outcome) { return outcome.ok; });
        EXPECT_EQ(result.status, all_ok ? 0 : 1) << result.out << result.err;
        return outcomes;
      }};
  http_cases::Run(GetParam(), winhttp);
}

INSTANTIATE_TEST_SUITE_P(Shared, HttpClientWineCases, testing::ValuesIn(http_cases::Cases()), http_cases::CaseName);

TEST(ParseProbeOutput, ReadsEachCallAndStopsAtWhatItCannotRead) {
  const std::string read_failure = std::to_string(static_cast<int>(platform::ErrorKind::kReadFailed));
  const auto outcomes = ParseProbeOutput("status 200 3\na\nbfailure " + read_failure +
                                         " Post \"u\": cut\nstatus 201 0\nstatus 200 9\nshort");
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_TRUE(outcomes[0].ok);
  EXPECT_EQ(outcomes[0].status, 200);
  EXPECT_EQ(outcomes[0].body, "a\nb");
  EXPECT_FALSE(outcomes[1].ok);
  EXPECT_EQ(outcomes[1].kind, platform::ErrorKind::kReadFailed);
  EXPECT_EQ(outcomes[1].message, "Post \"u\": cut");
  EXPECT_TRUE(outcomes[2].ok);
  EXPECT_EQ(outcomes[2].status, 201);
  EXPECT_EQ(outcomes[2].body, "");
}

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
  const std::string body = FakeMc::AclReply("via-proxy", 60).body;
  EXPECT_EQ(result.out, "status 200 " + std::to_string(body.size()) + "\n" + body);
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
    const auto outcomes = ParseProbeOutput(result.out);
    ASSERT_EQ(outcomes.size(), 1u) << result.out;
    EXPECT_EQ(outcomes[0].kind, platform::ErrorKind::kSendFailed);
    EXPECT_EQ(outcomes[0].message, "访问 \"http://mc.invalid/api/acl\" 失败：不支持代理协议 \"" + scheme +
                                       "\"（WinHTTP 只能通过 http 代理）");
  }
  EXPECT_EQ(mc_.Requests().size(), 0u);
  EXPECT_EQ(mc_.Connections(), 0u);
}

// A failure names the WinHTTP call that failed, WinHTTP's text (ours where Wine has none) and its
// code.
TEST_F(HttpClientWine, FailuresNameTheWinHttpStepAndItsText) {
  std::string closed_url;
  {
    FakeMc gone;
    closed_url = gone.BaseUrl() + "api/acl";
  }
  const std::string cut_url = mc_.BaseUrl() + "api/acl";
  mc_.ReplyAlways(Reply{.body = std::string(4000, 'r'), .reset_mid_body = true});
  const SelfSignedTlsServer untrusted;
  const std::string untrusted_url = untrusted.BaseUrl() + "api/acl";
  using platform::ErrorKind;
  const struct {
    std::string url;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"http://127.0.0.1:70000/api/acl", ErrorKind::kSendFailed,
       "访问 \"http://127.0.0.1:70000/api/acl\" 失败：端口 \"70000\" 无效"},
      {untrusted_url, ErrorKind::kSendFailed,
       "访问 \"" + untrusted_url + "\" 失败：WinHttpSendRequest 失败：安全通道支持出现错误（错误码 12157）"},
      {closed_url, ErrorKind::kSendFailed,
       "访问 \"" + closed_url + "\" 失败：WinHttpSendRequest 失败：无法与服务器建立连接（错误码 12029）"},
      {cut_url, ErrorKind::kReadFailed,
       "访问 \"" + cut_url + "\" 失败：WinHttpQueryDataAvailable 失败：Connection reset by peer（错误码 10054）"},
  };
  for (const auto& c : cases) {
    const Completed result = Probe(c.url, "a=1");
    EXPECT_EQ(result.status, 1) << result.err;
    const auto outcomes = ParseProbeOutput(result.out);
    ASSERT_EQ(outcomes.size(), 1u) << result.out;
    EXPECT_EQ(outcomes[0].kind, c.kind) << c.url;
    EXPECT_EQ(outcomes[0].message, c.message);
  }
}

}  // namespace
}  // namespace brindle::test
