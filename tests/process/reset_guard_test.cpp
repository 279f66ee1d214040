// The token reset's guard over real connections: what a page of another site, a link, a WebSocket
// handshake or another host can send is refused, the status page's button and local tools are
// served, the log stays short under a flood of refusals, and the answers and runtime files carry
// the headers and modes that keep the token to this machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/deployment.h"
#include "support/fake_mc.h"
#include "support/http_wire.h"
#include "support/net_namespace.h"
#include "support/process.h"
#include "support/running_agent.h"

namespace brindle::test {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOkNoData = R"({"code":200,"msg":"","data":null,"count":0})";
constexpr std::string_view kRefusedLine = "拒绝重置令牌：";
constexpr std::string_view kServedLine = "令牌已重置，请求来自 ";
const std::regex kTokenShape("[0-9a-f]{32}");

// Whether a line begins as every line the logger writes does: "2026/12/15 10:00:00.000  [W] ".
bool StartsLikeALogLine(std::string_view line) {
  static const std::regex start(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[[A-Z]\] )");
  constexpr std::size_t kSize = 29;
  return line.size() >= kSize && std::regex_match(line.begin(), line.begin() + kSize, start);
}

// The refusal's body names the addresses on which the status page can make the reset.
std::string RefusedBody(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return R"({"code":100,"msg":"操作失败：重置令牌只能在本机的状态页上操作，请在本机浏览器打开 http://127.0.0.1:)" + p +
         "/ 或 http://localhost:" + p + R"(/","data":null,"count":0})";
}

// The text with "{P}" replaced by the agent's port and "{Q}" by another port of this machine.
std::string Substitute(std::string text, std::uint16_t port) {
  const std::pair<std::string_view, std::string> marks[] = {{"{P}", std::to_string(port)},
                                                            {"{Q}", std::to_string(port == 65535 ? 1 : port + 1)}};
  for (const auto& [mark, value] : marks) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

std::string Request(std::string_view method, std::string_view target, std::string_view host,
                    std::string_view headers = "", std::string_view body = "") {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                        "\r\n" + std::string(headers);
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return request + "\r\n" + std::string(body);
}

// One request on a connection of its own to 127.0.0.1 (or ::1), sent byte for byte.
std::optional<WireResponse> Exchange(std::uint16_t port, const std::string& request,
                                     std::string_view address = "127.0.0.1") {
  WireClient client(port, address);
  if (!client.connected() || !client.Send(request)) return std::nullopt;
  return client.Read(request.starts_with("HEAD "));
}

std::optional<sockaddr_storage> SocketAddress(std::string_view text, std::uint16_t port) {
  sockaddr_storage address{};
  const std::string copy(text);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&address); inet_pton(AF_INET, copy.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return address;
  }
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&address); inet_pton(AF_INET6, copy.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return address;
  }
  return std::nullopt;
}

// One request from the source address to destination:port, on a connection of its own: a LAN
// host, or this machine through its LAN address, as the agent sees them. The answer is read as
// WireClient reads one: a head, then a body of its Content-Length (none for HEAD).
std::optional<WireResponse> ExchangeFrom(std::string_view source, std::string_view destination, std::uint16_t port,
                                         const std::string& request) {
  const auto from = SocketAddress(source, 0);
  const auto to = SocketAddress(destination, port);
  if (!from || !to || from->ss_family != to->ss_family) {
    ADD_FAILURE() << "not a pair of addresses of one family: " << source << ", " << destination;
    return std::nullopt;
  }
  const socklen_t size = from->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  struct Socket {
    int fd;
    ~Socket() {
      if (fd >= 0) close(fd);
    }
  } const connection{socket(from->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const int fd = connection.fd;
  if (fd < 0) return std::nullopt;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&*from), size) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&*to), size) != 0) {
    ADD_FAILURE() << "cannot connect from " << source << " to " << destination << ":" << port << ": "
                  << std::strerror(errno);
    return std::nullopt;
  }
  for (std::string_view left = request; !left.empty();) {
    const ssize_t sent = send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    if (sent <= 0) return std::nullopt;
    left.remove_prefix(static_cast<std::size_t>(sent));
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  const auto fill = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[16384];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    received.append(chunk, static_cast<std::size_t>(got));
    return true;
  };
  std::size_t head_end = 0;
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  WireResponse response;
  std::size_t line_end = received.find("\r\n");
  response.status_line = received.substr(0, line_end);
  if (response.status_line.size() >= 12) response.status = std::stoi(response.status_line.substr(9, 3));
  while (line_end < head_end) {
    const std::size_t start = line_end + 2;
    line_end = received.find("\r\n", start);
    const std::string line = received.substr(start, line_end - start);
    if (const std::size_t colon = line.find(": "); colon != std::string::npos) {
      response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
  }
  const auto length = response.Header("Content-Length");
  if (!request.starts_with("HEAD ") && length) {
    const std::size_t wanted = std::stoull(*length);
    while (received.size() < head_end + 4 + wanted) {
      if (!fill()) return std::nullopt;
    }
    response.body = received.substr(head_end + 4, wanted);
  }
  return response;
}

std::size_t Occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Where the part occurs for the nth time (counting from 0) in the text, or npos.
std::size_t NthOccurrence(std::string_view text, std::string_view part, std::size_t n) {
  std::size_t at = text.find(part);
  for (; n > 0 && at != std::string_view::npos; --n) at = text.find(part, at + part.size());
  return at;
}

// The lines of a text, as views into it.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// The agent in a deployment of its own, on a port of its own.
class Agent {
 public:
  explicit Agent(std::uint16_t port = FreePort()) : port_(port) {}

  // Starts it on its port as `start` says and waits until it listens, connecting as `reach` says.
  testing::AssertionResult Start(AgentStart start, const Reach& reach = {}) {
    start.port = port_;
    process_.emplace(deployment_, std::move(start));
    return process_->WaitUntilListening(reach);
  }
  // Starts it with HttpPort set and the extra configuration lines, and waits until it listens.
  testing::AssertionResult Start(std::string extra) { return Start(AgentStart{.config = std::move(extra)}); }
  // Stops it by Ctrl+C, which writes out everything queued for the log.
  bool Stop() {
    process_->Signal(SIGINT);
    return process_->Wait(60s).has_value();
  }

  std::uint16_t port() const { return port_; }
  const Deployment& deployment() const { return deployment_; }
  std::string Token() const { return deployment_.ReadFile("runtime/token"); }
  std::string Log() const { return deployment_.ReadFile("runtime/logs/system.log"); }
  // Whether the log comes to hold the text (it is written by the agent's own writer thread).
  bool Logs(std::string_view text) const {
    return Eventually([&] { return Log().find(text) != std::string::npos; }, 10s);
  }

 private:
  Deployment deployment_{BRINDLE_BINARY};
  std::uint16_t port_;
  std::optional<RunningAgent> process_;
};

// The fields every JSON answer carries, a refusal's too.
void ExpectJsonHeaders(const WireResponse& response, std::string_view what) {
  EXPECT_EQ(response.Header("Content-Type"), "application/json") << what;
  EXPECT_EQ(response.Header("Cache-Control"), "no-store") << what;
  EXPECT_EQ(response.Header("X-Content-Type-Options"), "nosniff") << what;
}

// The Chromium WebSocket handshake's fields after the Host line, with the origin it names.
std::string WebSocketHandshake(std::string_view origin) {
  return "Connection: Upgrade\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n"
         "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
         "Safari/537.36\r\nUpgrade: websocket\r\nOrigin: " +
         std::string(origin) +
         "\r\nSec-WebSocket-Version: 13\r\nAccept-Encoding: gzip, deflate, br\r\nAccept-Language: en-US,en;q=0.9\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
}

constexpr std::string_view kUpgradeReason = "请求带有 Upgrade 头（WebSocket 握手等），来自 127.0.0.1";
constexpr std::string_view kNavigationReason = "请求是浏览器的页面跳转（链接、地址栏或表单），来自 127.0.0.1";

// Each shape on an agent of its own, so that its refusal is the first of its reason and logged.
TEST(ResetGuard, RefusesWhatPagesLinksAndHandshakesSendFromThisMachine) {
  struct Case {
    std::string_view what;
    std::string_view method;
    std::string_view target;
    std::string host;  // with {P} for the agent's port and {Q} for another
    std::string headers;
    std::string_view body;
    std::string reason;  // the log line's text after "拒绝重置令牌："
  };
  const Case cases[] = {
      {"Chromium's WebSocket handshake from a page on another port", "GET", "/index/reset", "127.0.0.1:{P}",
       WebSocketHandshake("http://localhost:{Q}"), "", std::string(kUpgradeReason)},
      {"the handshake from the agent's own origin", "GET", "/Index/Reset", "127.0.0.1:{P}",
       WebSocketHandshake("http://127.0.0.1:{P}"), "", std::string(kUpgradeReason)},
      {"an Upgrade field alone, of another protocol", "POST", "/index/reset", "127.0.0.1:{P}", "Upgrade: h2c\r\n", "",
       std::string(kUpgradeReason)},
      {"a form of another site posted by script, without Sec-Fetch fields", "POST", "/index/reset", "127.0.0.1:{P}",
       "Origin: http://evil.example\r\nContent-Type: application/x-www-form-urlencoded\r\n", "a=1",
       "请求来自其他网页（Origin: http://evil.example），来自 127.0.0.1"},
      {"a sandboxed frame or a file page", "POST", "/index/reset.json", "127.0.0.1:{P}", "Origin: null\r\n", "",
       "请求来自其他网页（Origin: null），来自 127.0.0.1"},
      {"a page on another port of this machine", "PUT", "/index/reset", "127.0.0.1:{P}",
       "Origin: http://127.0.0.1:{Q}\r\nSec-Fetch-Site: same-origin\r\n", "",
       "请求来自其他网页（Origin: http://127.0.0.1:{Q}），来自 127.0.0.1"},
      {"the agent's address under another scheme", "POST", "/index/reset", "127.0.0.1:{P}",
       "Origin: https://127.0.0.1:{P}\r\n", "", "请求来自其他网页（Origin: https://127.0.0.1:{P}），来自 127.0.0.1"},
      {"the link opened from a mail", "GET", "/index/reset", "127.0.0.1:{P}",
       "Upgrade-Insecure-Requests: 1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-User: ?1\r\n"
       "Sec-Fetch-Dest: document\r\nAccept: text/html\r\n",
       "", std::string(kNavigationReason)},
      {"a form of another site submitted", "POST", "/index/reset/x", "127.0.0.1:{P}",
       "Origin: http://evil.example\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
       "Sec-Fetch-Dest: document\r\nContent-Type: application/x-www-form-urlencoded\r\n",
       "a=1", std::string(kNavigationReason)},
      {"Sec-Fetch-Dest: document alone", "GET", "/index/reset", "localhost:{P}", "Sec-Fetch-Dest: document\r\n", "",
       std::string(kNavigationReason)},
      {"Sec-Fetch-Mode: websocket alone", "GET", "/index/reset", "127.0.0.1:{P}", "Sec-Fetch-Mode: websocket\r\n", "",
       std::string(kNavigationReason)},
      {"a page of another site", "GET", "/index/reset", "127.0.0.1:{P}", "Sec-Fetch-Site: cross-site\r\n", "",
       "请求来自其他网站的网页（Sec-Fetch-Site: cross-site），来自 127.0.0.1"},
      {"a page of a sibling site", "DELETE", "/index/reset", "127.0.0.1:{P}", "Sec-Fetch-Site: same-site\r\n", "",
       "请求来自其他网站的网页（Sec-Fetch-Site: same-site），来自 127.0.0.1"},
      {"a name that DNS rebinding points at this machine", "GET", "/index/reset", "evil.example:{P}", "", "",
       "请求发往其他主机名（Host: evil.example:{P}），来自 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent agent;
    ASSERT_TRUE(agent.Start("log_level = 4\n"));
    const std::string token = agent.Token();
    const std::string request =
        Request(c.method, c.target, Substitute(c.host, agent.port()), Substitute(c.headers, agent.port()), c.body);
    const auto response = Exchange(agent.port(), request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 403);
    EXPECT_EQ(response->body, RefusedBody(agent.port()));
    ExpectJsonHeaders(*response, c.what);
    EXPECT_EQ(agent.Token(), token);
    if (response->status != 403) continue;  // not refused: no line to look for
    const std::string line_text = std::string(kRefusedLine) + Substitute(c.reason, agent.port());
    EXPECT_TRUE(agent.Logs(line_text)) << agent.Log();
    const std::string log = agent.Log();
    for (const auto line : Lines(log)) {
      if (line.find(kRefusedLine) == std::string::npos) continue;
      EXPECT_TRUE(line.ends_with(" " + line_text)) << line;
      EXPECT_NE(line.find(" [W] "), std::string::npos) << line;
    }
  }
}

TEST(ResetGuard, ServesTheStatusPageButtonAndLocalTools) {
  const std::string button =
      "Origin: {ORIGIN}\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: cors\r\n"
      "Sec-Fetch-Dest: empty\r\nReferer: {ORIGIN}/\r\nAccept: */*\r\nContent-Length: 0\r\n";
  const auto from_page = [&](std::string_view origin) {
    std::string headers = button;
    for (std::size_t at = headers.find("{ORIGIN}"); at != std::string::npos; at = headers.find("{ORIGIN}")) {
      headers.replace(at, 8, origin);
    }
    return headers;
  };
  struct Case {
    std::string_view what;
    std::string_view address;  // connected to
    std::string_view method;
    std::string_view host;
    std::string headers;
  };
  const std::string curl = "User-Agent: curl/7.88.1\r\nAccept: */*\r\n";
  std::vector<Case> cases = {
      {"the status page's button", "127.0.0.1", "POST", "127.0.0.1:{P}", from_page("http://127.0.0.1:{P}")},
      {"the button on the page opened as localhost", "127.0.0.1", "POST", "localhost:{P}",
       from_page("http://localhost:{P}")},
      {"curl", "127.0.0.1", "GET", "127.0.0.1:{P}", curl},
      {"curl -X POST", "127.0.0.1", "POST", "127.0.0.1:{P}", curl},
      {"curl -I", "127.0.0.1", "HEAD", "127.0.0.1:{P}", curl},
      // An empty field counts as none: an empty Upgrade names no protocol to switch to, and browsers
      // never send an empty Origin (an opaque origin is "null", refused above).
      {"a tool's empty Upgrade field", "127.0.0.1", "GET", "127.0.0.1:{P}", curl + "Upgrade:\r\n"},
      {"a tool's empty Origin field", "127.0.0.1", "POST", "127.0.0.1:{P}", curl + "Origin:\r\n"},
  };
  if (HostHasIpv6Loopback()) {
    cases.push_back(
        {"the button on the page opened as [::1]", "::1", "POST", "[::1]:{P}", from_page("http://[::1]:{P}")});
  }
  Agent agent;
  ASSERT_TRUE(agent.Start("log_level = 6\n"));
  std::size_t served_v4 = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string token = agent.Token();
    const auto response = Exchange(agent.port(),
                                   Request(c.method, "/index/reset", Substitute(std::string(c.host), agent.port()),
                                           Substitute(c.headers, agent.port())),
                                   c.address);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    if (c.method == "HEAD") {
      EXPECT_EQ(response->Header("Content-Length"), std::to_string(kOkNoData.size()));
    } else {
      EXPECT_EQ(response->body, kOkNoData);
    }
    ExpectJsonHeaders(*response, c.what);
    const std::string changed = agent.Token();
    EXPECT_NE(changed, token);
    EXPECT_TRUE(std::regex_match(changed, kTokenShape)) << changed;
    if (c.address == "127.0.0.1") ++served_v4;
  }
  // Every served reset is logged, however close together; the agent's stop writes out the last.
  ASSERT_TRUE(agent.Stop());
  const std::string log = agent.Log();
  EXPECT_EQ(Occurrences(log, std::string(kServedLine) + "127.0.0.1\n"), served_v4) << log;
  EXPECT_EQ(Occurrences(log, std::string(kServedLine) + "::1\n"), cases.size() - served_v4) << log;
  EXPECT_EQ(log.find(kRefusedLine), std::string::npos) << log;
}

// The port an origin must name is the one the connection came in on, not the configured one.
TEST(ResetGuard, TheOriginMustNameThePortTheRequestCameIn) {
  const std::uint16_t port = FreePort();
  Agent agent(port);
  ASSERT_TRUE(agent.Start(
      AgentStart{.config = "HttpPort = 0\nHTTPAddr = 127.0.0.1:" + std::to_string(port) + "\n", .whole_config = true}));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const auto served = Exchange(port, Request("POST", "/index/reset", host, "Origin: http://" + host + "\r\n"));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->body, kOkNoData);
  const auto refused = Exchange(port, Request("POST", "/index/reset", host, "Origin: http://127.0.0.1:0\r\n"));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, RefusedBody(port));
}

// The agent on a machine with LAN addresses, in a network namespace of the test's own: the
// agent listens inside it, and the test's clients connect from chosen addresses in it.
class ResetGuardOnALan : public testing::Test {
 protected:
  static constexpr std::string_view kPc = "10.77.0.1";    // the machine's own LAN address
  static constexpr std::string_view kHost = "10.77.0.2";  // another host on the LAN
  static constexpr std::string_view kPc6 = "fd77::1";
  static constexpr std::string_view kHost6 = "fd77::2";

  void SetUp() override {
    auto made = NetNamespace::Make({"10.77.0.1/24", "10.77.0.2/24", "fd77::1/64", "fd77::2/64"});
    if (!made) {
      if (NamespacesRequired()) FAIL() << "CI must run this test, but: " << made.error();
      GTEST_SKIP() << "cannot make a network namespace: " << made.error();
    }
    lan_.emplace(std::move(*made));
  }

  void StartInside(Agent& agent, std::string_view extra) {
    ASSERT_TRUE(agent.Start(AgentStart{.config = std::string(extra), .launcher = Inside()}, FromInside()));
  }
  // The agent's command line in the namespace, and the test's connections from a thread in it.
  Launcher Inside() const {
    return [this](std::vector<std::string> argv) { return lan_->Inside(std::move(argv)); };
  }
  Reach FromInside() const {
    return [this](const std::function<void()>& attempts) { lan_->RunInside(attempts); };
  }

  // A request from `source` to the agent at `destination`, naming that address in Host.
  std::optional<WireResponse> Send(const Agent& agent, std::string_view source, std::string_view destination,
                                   std::string_view method, std::string_view headers = "") {
    const std::string name = destination.find(':') == std::string_view::npos ? std::string(destination)
                                                                             : "[" + std::string(destination) + "]";
    return SendBytes(agent, source, destination,
                     Request(method, "/index/reset", name + ":" + std::to_string(agent.port()), headers));
  }
  std::optional<WireResponse> SendBytes(const Agent& agent, std::string_view source, std::string_view destination,
                                        const std::string& request) {
    std::optional<WireResponse> response;
    lan_->RunInside([&] { response = ExchangeFrom(source, destination, agent.port(), request); });
    return response;
  }

  std::optional<NetNamespace> lan_;
};

TEST_F(ResetGuardOnALan, RefusesEveryPeerButLoopbackByDefault) {
  Agent agent;
  StartInside(agent, "log_level = 4\n");
  struct Case {
    std::string_view what;
    std::string_view source;
    std::string_view destination;
  };
  const Case cases[] = {
      {"a LAN host", kHost, kPc},
      {"this machine through its own LAN address", kPc, kPc},
      {"a LAN host over IPv6", kHost6, kPc6},
  };
  for (const auto& c : cases) {
    const std::string token = agent.Token();
    const auto response = Send(agent, c.source, c.destination, "GET");
    ASSERT_TRUE(response.has_value()) << c.what;
    EXPECT_EQ(response->status, 403) << c.what;
    EXPECT_EQ(response->body, RefusedBody(agent.port())) << c.what;
    EXPECT_EQ(agent.Token(), token) << c.what;
  }
  EXPECT_TRUE(agent.Logs("拒绝重置令牌：请求来自其他主机 10.77.0.2，它不在 reset_from 之列")) << agent.Log();

  const std::string token = agent.Token();
  const auto local = Send(agent, "127.0.0.1", "127.0.0.1", "GET");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->status, 200);
  EXPECT_EQ(local->body, kOkNoData);
  EXPECT_NE(agent.Token(), token);
}

TEST_F(ResetGuardOnALan, ServesThePeersResetFromNamesWithEveryMethodAndStillRefusesMarkers) {
  struct Case {
    std::string_view reset_from;
    std::vector<std::pair<std::string_view, std::string_view>> served;   // source, destination
    std::vector<std::pair<std::string_view, std::string_view>> refused;  // source, destination
  };
  const Case cases[] = {
      {"10.77.0.2", {{kHost, kPc}}, {{kHost6, kPc6}}},
      {"10.77.0.0/24", {{kHost, kPc}}, {{kHost6, kPc6}}},
      {"fd00::/16, 10.77.0.3, 10.78.0.0/16", {}, {{kHost, kPc}, {kHost6, kPc6}}},
      {"fd77::/64", {{kHost6, kPc6}}, {{kHost, kPc}}},
      {"fd77::2, 10.77.0.2", {{kHost6, kPc6}, {kHost, kPc}}, {}},
  };
  const std::string_view methods[] = {"GET",     "POST",  "PUT",  "DELETE", "PATCH",    "OPTIONS",   "HEAD", "TRACE",
                                      "CONNECT", "MKCOL", "COPY", "MOVE",   "PROPFIND", "PROPPATCH", "LOCK", "UNLOCK"};
  const std::string_view markers[] = {"Origin: http://evil.example\r\n",
                                      "Upgrade: websocket\r\nConnection: Upgrade\r\n"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("reset_from = ") + std::string(c.reset_from));
    Agent agent;
    StartInside(agent, "reset_from = " + std::string(c.reset_from) + "\n");
    for (const auto& [source, destination] : c.served) {
      for (const auto method : methods) {
        const std::string token = agent.Token();
        const auto response = Send(agent, source, destination, method);
        ASSERT_TRUE(response.has_value()) << source << " " << method;
        EXPECT_EQ(response->status, 200) << source << " " << method;
        EXPECT_EQ(response->body, method == "HEAD" ? "" : kOkNoData) << source << " " << method;
        EXPECT_NE(agent.Token(), token) << source << " " << method;
      }
      for (const auto marker : markers) {
        const std::string token = agent.Token();
        const auto response = Send(agent, source, destination, "POST", marker);
        ASSERT_TRUE(response.has_value()) << source << " " << marker;
        EXPECT_EQ(response->status, 403) << source << " " << marker;
        EXPECT_EQ(agent.Token(), token) << source << " " << marker;
      }
    }
    for (const auto& [source, destination] : c.refused) {
      const std::string token = agent.Token();
      const auto response = Send(agent, source, destination, "POST");
      ASSERT_TRUE(response.has_value()) << source;
      EXPECT_EQ(response->status, 403) << source;
      EXPECT_EQ(response->body, RefusedBody(agent.port())) << source;
      EXPECT_EQ(agent.Token(), token) << source;
    }
  }
}

// A list that does not read is the operator's mistake: it is logged, and it opens nothing.
TEST_F(ResetGuardOnALan, AResetFromListThatDoesNotReadLeavesOnlyThisPc) {
  Agent agent;
  StartInside(agent, "log_level = 4\nreset_from = 10.77.0.2, pc-01\n");
  EXPECT_TRUE(agent.Logs("[E] [start_up.cpp:"));
  EXPECT_TRUE(agent.Logs("reset_from 设置有误，只有本机可以重置令牌：“pc-01”既不是 IP 地址，也不是地址段\n"))
      << agent.Log();
  const std::string token = agent.Token();
  const auto lan = Send(agent, kHost, kPc, "GET");
  ASSERT_TRUE(lan.has_value());
  EXPECT_EQ(lan->status, 403);
  EXPECT_EQ(agent.Token(), token);
  const auto local = Send(agent, "127.0.0.1", "127.0.0.1", "GET");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->status, 200);
}

// HttpPort = 0 with no HTTPAddr listens on port 80, where browsers leave the port out of the
// origin. In the namespace port 80 is the test's own.
TEST_F(ResetGuardOnALan, OnPort80TheOriginWithoutAPortIsTheAgentsOwn) {
  Agent agent(80);
  ASSERT_TRUE(
      agent.Start(AgentStart{.config = "HttpPort = 0\n", .whole_config = true, .launcher = Inside()}, FromInside()));
  struct Case {
    std::string_view host;
    std::string_view origin;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1", "http://127.0.0.1", 200},
      {"localhost", "http://localhost", 200},
      {"127.0.0.1", "http://127.0.0.1:8080", 403},
  };
  for (const auto& c : cases) {
    const std::string token = agent.Token();
    const auto response =
        SendBytes(agent, "127.0.0.1", "127.0.0.1",
                  Request("POST", "/index/reset", c.host, "Origin: " + std::string(c.origin) + "\r\n"));
    ASSERT_TRUE(response.has_value()) << c.origin;
    EXPECT_EQ(response->status, c.status) << c.origin;
    EXPECT_EQ(response->body, c.status == 200 ? std::string(kOkNoData) : RefusedBody(80)) << c.origin;
    EXPECT_EQ(agent.Token() != token, c.status == 200) << c.origin;
  }
}

// A page can make the agent refuse resets as fast as it can send them, with fields as long as the
// server takes: the log gets at most one line a second for them, each line short and whole, and
// a later line counts the refusals it left out.
TEST(ResetGuardLog, AFloodOfRefusalsWritesAFewShortLinesThatCountTheRest) {
  // 20,000 refusals of 4 KB each: 80 MB of log when every refusal is a line, and a dozen seconds
  // on two cores under the sanitizers.
  constexpr int kConnections = 4;
  constexpr int kPerConnection = 5000;
  constexpr int kPipelined = 25;
  Agent agent;
  ASSERT_TRUE(agent.Start("log_level = 6\n"));
  const std::string host = "a" + std::string(4000, 'x') + ".example:" + std::to_string(agent.port());
  const std::string refused_request = Request("GET", "/index/reset", host);

  std::atomic<int> refused{0};
  std::atomic<int> other{0};
  const auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> senders;
    for (int connection = 0; connection < kConnections; ++connection) {
      senders.emplace_back([&] {
        WireClient client(agent.port());
        std::string batch;
        for (int i = 0; i < kPipelined; ++i) batch += refused_request;
        for (int sent = 0; sent < kPerConnection; sent += kPipelined) {
          if (!client.Send(batch)) break;
          for (int i = 0; i < kPipelined; ++i) {
            const auto response = client.Read();
            if (!response) return;
            (response->status == 403 ? refused : other).fetch_add(1);
          }
        }
      });
    }
  }
  ASSERT_EQ(refused.load(), kConnections * kPerConnection) << other.load() << " other answers";

  // A line counts the refusals left out since the one before it, so the last count comes out with
  // one more refusal a second after the last line. A served reset follows the flood and each such
  // refusal: its line, written after the refusal's, shows whether the refusal was logged.
  int sent = refused.load();
  std::size_t served_resets = 0;
  std::string log;
  const auto serve_and_read_log = [&] {
    const auto served = Fetch(agent.port(), "GET", "/index/reset");
    if (!served || served->status != 200) return false;
    ++served_resets;
    return Eventually(
        [&] {
          log = agent.Log();
          return Occurrences(log, kServedLine) >= served_resets;
        },
        10s);
  };
  ASSERT_TRUE(serve_and_read_log()) << "no line for a served reset; a log of " << log.size() << " bytes";
  bool failed = false;  // ends the wait, to be reported after it
  const bool last_refusal_logged = Eventually(
      [&] {
        const auto answer = Exchange(agent.port(), refused_request);
        ++sent;
        failed = !answer || answer->status != 403 || !serve_and_read_log();
        if (failed) return true;
        const std::size_t previous = NthOccurrence(log, kServedLine, served_resets - 2);
        const std::size_t current = NthOccurrence(log, kServedLine, served_resets - 1);
        return log.substr(previous, current - previous).find(kRefusedLine) != std::string::npos;
      },
      30s);
  ASSERT_FALSE(failed) << "a refusal or a served reset after the flood went wrong";
  ASSERT_TRUE(last_refusal_logged);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(agent.Stop());

  log = agent.Log();
  const std::string expected_text = "拒绝重置令牌：请求发往其他主机名（Host: a" + std::string(199, 'x') +
                                    "…（已截断，原长 " + std::to_string(host.size()) + " 字节）），来自 127.0.0.1";
  constexpr std::string_view kLeftOut = "；此前另有 ";
  constexpr std::string_view kLeftOutEnd = " 次同类拒绝未记录";
  // Counted rather than asserted line by line, so that a log of a line per refusal fails in a
  // few messages: each with the first line at fault.
  struct Fault {
    std::size_t count = 0;
    std::string first;
    void Add(std::string_view line) {
      if (count++ == 0) first = line.substr(0, 700);
    }
  };
  Fault not_a_log_line, too_long, not_as_expected;
  std::size_t refusal_lines = 0;
  std::size_t refusal_bytes = 0;
  std::size_t served_bytes = 0;
  std::size_t left_out_total = 0;
  for (const std::string_view line : Lines(log)) {
    if (!StartsLikeALogLine(line)) not_a_log_line.Add(line);
    if (line.find(kServedLine) != std::string_view::npos) served_bytes += line.size() + 1;
    if (line.find(kRefusedLine) == std::string_view::npos) continue;
    ++refusal_lines;
    refusal_bytes += line.size() + 1;
    if (line.size() > 600) too_long.Add(line);
    std::string_view text = line.substr(line.find(kRefusedLine));
    if (const auto at = text.find(kLeftOut); at != std::string_view::npos && text.ends_with(kLeftOutEnd)) {
      const std::string_view number =
          text.substr(at + kLeftOut.size(), text.size() - at - kLeftOut.size() - kLeftOutEnd.size());
      left_out_total += std::stoull(std::string(number));
      text = text.substr(0, at);
    }
    if (text != expected_text) not_as_expected.Add(line);
  }
  std::cout << sent << " refusals in " << elapsed.count() << " s: " << refusal_lines << " lines of them, "
            << refusal_bytes << " bytes; the whole log " << log.size() << " bytes\n";
  EXPECT_EQ(not_a_log_line.count, 0u) << not_a_log_line.first;
  EXPECT_EQ(too_long.count, 0u) << too_long.first;
  EXPECT_EQ(not_as_expected.count, 0u) << "expected ..." << expected_text << "\n" << not_as_expected.first;
  EXPECT_EQ(refusal_lines + left_out_total, static_cast<std::size_t>(sent));
  // At most one line a second, each of them short, and no other line for each request: besides
  // them and the served resets' lines, only the few of start and stop.
  EXPECT_LE(refusal_lines, static_cast<std::size_t>(elapsed.count()) + 2);
  EXPECT_LE(log.size() - served_bytes - refusal_bytes, 16u * 1024) << log.substr(0, 4000);
}

// The bytes a client puts in a field reach the log as visible escapes, so that no request can end
// a line, forge one or send the operator's terminal a control sequence. The server itself refuses
// a field with a C0 control other than a tab, or DEL, and a Host outside ASCII.
TEST(ResetGuardLog, WritesControlAndInvalidBytesOfAFieldAsEscapes) {
  Agent agent;
  ASSERT_TRUE(agent.Start("log_level = 4\n"));
  struct Case {
    std::string_view what;
    std::string origin;
    int status;
    std::string logged;  // the line's text after "拒绝重置令牌：", if any
  };
  const Case cases[] = {
      {"C1 controls (CSI, NEL), a tab and bytes that are not UTF-8",
       "http://e\xc2\x9b"
       "2Jvil\t.example\xfe\xff\xc0\xaf\xc2\x85"
       "2026/01/01 00:00:00.000  [W] forged",
       403,
       R"(请求来自其他网页（Origin: http://e\x9b2Jvil\x09.example\xfe\xff\xc0\xaf\x852026/01/01 00:00:00.000  [W] forged），来自 127.0.0.1)"},
      {"ESC", "http://e\x1b[2Jvil.example", 400, ""},
      {"DEL", "http://e\x7fvil.example", 400, ""},
  };
  for (const auto& c : cases) {
    const auto response = Exchange(
        agent.port(),
        Request("GET", "/index/reset", "127.0.0.1:" + std::to_string(agent.port()), "Origin: " + c.origin + "\r\n"));
    ASSERT_TRUE(response.has_value()) << c.what;
    EXPECT_EQ(response->status, c.status) << c.what;
    if (!c.logged.empty()) {
      EXPECT_TRUE(agent.Logs(std::string(kRefusedLine) + c.logged)) << c.what << "\n" << agent.Log();
    }
  }
  ASSERT_TRUE(agent.Stop());
  const std::string log = agent.Log();
  for (const auto line : Lines(log)) EXPECT_TRUE(StartsLikeALogLine(line)) << line;
  for (const std::string_view raw : {"\x1b", "\x7f", "\t", "\xc2\x9b", "\xc2\x85", "\xfe", "\xff", "\xc0"}) {
    EXPECT_EQ(log.find(raw), std::string::npos) << testing::PrintToString(std::string(raw));
  }
}

TEST(ResetGuardLog, AServedResetNamesItsPeer) {
  Agent agent;
  ASSERT_TRUE(agent.Start("log_level = 6\n"));
  ASSERT_EQ(Fetch(agent.port(), "POST", "/index/reset")->status, 200);
  ASSERT_TRUE(agent.Logs(kServedLine)) << agent.Log();
  const std::string log = agent.Log();
  for (const auto line : Lines(log)) {
    if (line.find(kServedLine) == std::string::npos) continue;
    EXPECT_TRUE(line.ends_with(" 令牌已重置，请求来自 127.0.0.1")) << line;
    EXPECT_NE(line.find(" [I] "), std::string::npos) << line;
  }
}

// What each answer tells the browser about caching, framing and sniffing.
TEST(ResetGuardHeaders, EachAnswerCarriesItsCachingFramingAndSniffingFields) {
  FakeMc mc;
  mc.ReplyAlways(FakeMc::AclReply("K1", 3600));
  Agent agent;
  ASSERT_TRUE(agent.Start("mcaddr = " + mc.BaseUrl() + "\nmcsecret = s\nmcapi = acl\n"));
  ASSERT_TRUE(Eventually([&] { return !Fetch(agent.port(), "GET", "/acl.js")->body.empty(); }, 10s));

  using Fields = std::vector<std::pair<std::string_view, std::optional<std::string_view>>>;  // nothing: absent
  const Fields page = {{"Content-Type", "text/html; charset=utf-8"},
                       {"Cache-Control", "no-store"},
                       {"X-Frame-Options", "DENY"},
                       {"Content-Security-Policy", "frame-ancestors 'none'"},
                       {"X-Content-Type-Options", "nosniff"}};
  // Loaded by pages as a script: nosniff would make browsers refuse it for its type.
  const Fields script = {
      {"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", {}}};
  const Fields json = {
      {"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  struct Case {
    std::string_view method;
    std::string_view target;
    int status;
    Fields fields;
  };
  const Case cases[] = {
      {"GET", "/acl.js", 200, script},
      {"GET", "/index/js", 200, script},
      {"GET", "/index/acl", 200, json},
      {"POST", "/Index/Acl", 200, json},
      {"POST", "/index/reset", 200, json},
      {"GET", "/", 200, page},
      {"GET", "/index/index", 200, page},
      {"GET", "/Index/Index", 200, page},
      {"GET", "/nothing", 404, {{"X-Content-Type-Options", "nosniff"}}},
      {"BREW", "/index/acl", 405, {{"X-Content-Type-Options", "nosniff"}}},
  };
  // Twice on one connection: the hot routes answer the second time from the body their thread
  // kept, which is built on another path than the first.
  for (const auto& c : cases) {
    WireClient client(agent.port());
    const std::string request = Request(c.method, c.target, "127.0.0.1:" + std::to_string(agent.port()));
    for (const char* time : {"first", "second"}) {
      ASSERT_TRUE(client.Send(request));
      const auto response = client.Read();
      ASSERT_TRUE(response.has_value()) << c.method << " " << c.target << ", " << time;
      EXPECT_EQ(response->status, c.status) << c.method << " " << c.target << ", " << time;
      for (const auto& [name, value] : c.fields) {
        const auto got = response->Header(name);
        if (value) {
          EXPECT_EQ(got, std::string(*value)) << c.method << " " << c.target << ", " << time << ": " << name;
        } else {
          EXPECT_FALSE(got.has_value()) << c.method << " " << c.target << ", " << time << ": " << name << ": "
                                        << got.value_or("");
        }
      }
    }
  }
}

// The file's permission bits in octal, as ls and chmod show them.
std::string Mode(const Agent& agent, std::string_view file) {
  return fmt::format("{:04o}",
                     static_cast<unsigned>(std::filesystem::status(agent.deployment().dir() / file).permissions()));
}

constexpr std::string_view kReadableByAll = "0644";

TEST(ResetGuardFiles, TokenAndAddressFilesAreReadableByAllWhateverTheUmask) {
  Agent permissive;
  ASSERT_TRUE(permissive.Start(AgentStart{.launcher = Prefixed({"/bin/sh", "-c", "umask 000 && exec \"$0\""})}));
  ASSERT_TRUE(Eventually([&] { return permissive.deployment().Exists("runtime/addr"); }, 10s));
  EXPECT_EQ(Mode(permissive, "runtime/token"), kReadableByAll);
  EXPECT_EQ(Mode(permissive, "runtime/addr"), kReadableByAll);
  ASSERT_EQ(Fetch(permissive.port(), "GET", "/index/reset")->body, kOkNoData);
  EXPECT_EQ(Mode(permissive, "runtime/token"), kReadableByAll);

  // A token file that someone opened to everyone is closed again by the next reset.
  Agent opened;
  opened.deployment().WriteFile("runtime/token", "0123456789abcdef0123456789abcdef");
  std::filesystem::permissions(opened.deployment().dir() / "runtime/token", std::filesystem::perms(0777));
  ASSERT_TRUE(opened.Start(""));
  ASSERT_EQ(opened.Token(), "0123456789abcdef0123456789abcdef");
  ASSERT_EQ(Fetch(opened.port(), "GET", "/index/reset")->body, kOkNoData);
  EXPECT_NE(opened.Token(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(Mode(opened, "runtime/token"), kReadableByAll);
}

}  // namespace
}  // namespace brindle::test
