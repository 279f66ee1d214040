// HTTP request handling through the real server: the agent's routes, controllers and static files
// in a temporary deployment, served by web::Server on loopback. The input is the byte stream a
// client sends on one connection (any number of pipelined requests, cut anywhere), with up to four
// places where the client pauses so that TCP delivers the stream in pieces. What the server
// answers must equal what Beast's stock request parser, Site::Serve and AppendHead make of the
// whole stream at once, request by request, however it was split, and must read as well-formed
// HTTP responses.
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++23

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "agent/key_refresher.h"
#include "agent/web_actions.h"
#include "fuzz_support.h"
#include "platform/sys/crypto/crypto.h"
#include "platform/templates/template_set.h"
#include "platform/web/error_page.h"
#include "platform/web/http_date.h"
#include "platform/web/reply.h"
#include "platform/web/routes.h"
#include "platform/web/server.h"
#include "platform/web/site.h"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace web = brindle::platform::web;
using boost::beast::error_code;
using brindle::fuzz::Shown;

// The server's limits, which the stock parser must apply alike.
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
// Larger than any input: a header limit that never applies.
constexpr std::size_t kNoHeaderLimit = 1024 * 1024;

void Write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The agent's web side in a scratch deployment: program directory R with views and runtime files,
// a working directory with static files, and the server on an ephemeral loopback port.
class Deployment {
 public:
  Deployment() {
    // OpenSSL (the reset's MD5) frees each thread's state at exit only if it was set up before
    // this object, whose destructor ends the server thread.
    (void)brindle::platform::sys::Md5Hex("");
    const fs::path root = scratch_.path() / "agent";
    // The token is a directory, so a reset fails the same way every time instead of writing a
    // new random token: both ways of serving a request must give the same page.
    fs::create_directories(root / "runtime/token");
    Write(root / "runtime/addr", "http://127.0.0.1:8080,http://[::1]:8080");
    Write(root / "runtime/logs/system.log",
          "2024/05/06 07:08:09.010  [I] [main.cpp:1]  start <script>x</script> & \"quotes\"\n");
    const fs::path work = scratch_.path() / "work";
    Write(work / "favicon.ico", "icon");
    Write(work / "robots.txt", "User-agent: *\nDisallow: /\n");
    Write(work / "static/app.js", "console.log('static file');\n");
    Write(work / "static/page.html", "<!DOCTYPE html><p>page</p>");
    Write(work / "static/sub/index.html", "<p>index of sub</p>");
    Write(work / "static/big.bin", std::string(100 * 1024, 'b'));  // more than one write chunk
    fs::create_directories(work / "static/empty");

    brindle::agent::AddRoutes(routes_, std::make_shared<const brindle::agent::WebActions>(
                                           root.string() + "/", "memo <b>&\"'</b>", refresher_));
    auto templates = brindle::platform::templates::TemplateSet::Load(fs::path(BRINDLE_SOURCE_DIR) / "views", "<<<", ">>>");
    FUZZ_CHECK(templates.has_value(), "the views do not load");
    site_.emplace(routes_, std::move(*templates), work);
    auto server = web::Server::Listen(web::ListenAddress{"127.0.0.1", 0}, *site_, 1);
    FUZZ_CHECK(server.has_value(), "the server does not listen");
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->Run(); });
  }
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;
  ~Deployment() {
    server_->Stop();
    thread_.join();
  }

  const web::Site& site() const { return *site_; }
  std::uint16_t port() const { return server_->Port(); }

 private:
  brindle::fuzz::ScratchDir scratch_;
  brindle::agent::KeyRefresherSlot refresher_;  // stays empty: no MC here
  web::Routes routes_;
  std::optional<web::Site> site_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

// One input: the byte stream a client sends, and the offsets at which TCP should split it.
struct Conversation {
  std::string_view stream;
  std::vector<std::size_t> cuts;  // ascending, each inside the stream (neither 0 nor its length)
};

constexpr std::size_t kMostCuts = 4;
// Long enough for the server thread to read a piece before the next one arrives, short enough
// for thousands of inputs: a cut costs this much.
constexpr auto kPauseAtCut = std::chrono::milliseconds(1);

// The input is: one byte whose value modulo 5 gives the number of cuts, two bytes per cut (an
// offset, high byte first, taken modulo the stream's length), then the stream. An input shorter
// than its cuts has no stream.
std::optional<Conversation> Decode(std::string_view input) {
  if (input.empty()) return std::nullopt;
  const std::size_t count = static_cast<unsigned char>(input[0]) % (kMostCuts + 1);
  if (input.size() < 1 + 2 * count) return std::nullopt;
  Conversation conversation{.stream = input.substr(1 + 2 * count), .cuts = {}};
  for (std::size_t i = 0; i < count && !conversation.stream.empty(); ++i) {
    const std::size_t offset = (static_cast<std::size_t>(static_cast<unsigned char>(input[1 + 2 * i])) << 8) |
                               static_cast<unsigned char>(input[2 + 2 * i]);
    const std::size_t cut = offset % conversation.stream.size();
    if (cut != 0) conversation.cuts.push_back(cut);
  }
  std::ranges::sort(conversation.cuts);
  const auto repeated = std::ranges::unique(conversation.cuts);
  conversation.cuts.erase(repeated.begin(), repeated.end());
  return conversation;
}

// The cuts, for reports.
std::string CutsText(const Conversation& conversation) {
  if (conversation.cuts.empty()) return "(sent in one go)";
  std::string text = "(cut at";
  for (const std::size_t cut : conversation.cuts) text += " " + std::to_string(cut);
  return text + ")";
}

std::string ErrnoText(int error) { return std::to_string(error) + " " + std::strerror(error); }

// A connected, non-blocking socket with TCP_NODELAY, so that each piece leaves at once. The
// connection is waited for with poll, which libFuzzer's timer signal (installed without
// SA_RESTART) interrupts harmlessly, where it would make a blocking connect fail with EINTR.
int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0, "socket failed: " + ErrnoText(errno));
  const int on = 1;
  FUZZ_CHECK(setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0, "TCP_NODELAY failed: " + ErrnoText(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  FUZZ_CHECK(errno == EINPROGRESS, "connect failed: " + ErrnoText(errno));
  pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
  while (poll(&waiting, 1, -1) < 0) FUZZ_CHECK(errno == EINTR, "poll failed: " + ErrnoText(errno));
  int error = 0;
  socklen_t length = sizeof error;
  FUZZ_CHECK(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0, "SO_ERROR failed: " + ErrnoText(errno));
  FUZZ_CHECK(error == 0, "connect failed: " + ErrnoText(error));
  return fd;
}

// Sends the stream on a fresh connection, piece by piece with a pause at each cut, closes the
// sending side and reads until the server closes; answers are read all along, so a server that
// answers before it has the whole stream never waits for the client. `reset` tells that the
// server reset the connection, which may discard answers it sent.
std::string Converse(std::uint16_t port, const Conversation& conversation, bool& reset) {
  using Clock = std::chrono::steady_clock;
  const int fd = Connect(port);
  const std::string_view stream = conversation.stream;
  auto cut = conversation.cuts.begin();
  std::size_t sent_until = 0;
  std::optional<Clock::time_point> paused_until;
  bool sending = !stream.empty();
  if (!sending) shutdown(fd, SHUT_WR);
  std::string received;
  reset = false;
  for (;;) {
    const auto now = Clock::now();
    if (paused_until && now >= *paused_until) paused_until.reset();
    const int timeout =
        paused_until ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*paused_until - now).count()) : -1;
    const bool writing = sending && !paused_until;
    pollfd waiting{.fd = fd, .events = static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), .revents = 0};
    if (poll(&waiting, 1, timeout) < 0) {
      FUZZ_CHECK(errno == EINTR, "poll failed: " + ErrnoText(errno));
      continue;
    }
    if (writing && (waiting.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::size_t piece_end = cut != conversation.cuts.end() ? *cut : stream.size();
      const ssize_t sent =
          send(fd, stream.data() + sent_until, piece_end - sent_until, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) sent_until += static_cast<std::size_t>(sent);
      if ((sent < 0 && errno != EAGAIN && errno != EINTR) || sent_until == stream.size()) {
        sending = false;
        shutdown(fd, SHUT_WR);
      } else if (sent_until == piece_end) {
        ++cut;
        paused_until = Clock::now() + kPauseAtCut;
      }
    }
    if (waiting.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buffer[65536];
      const ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count > 0) {
        received.append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0) {
        break;
      } else if (errno != EAGAIN && errno != EINTR) {
        reset = true;
        break;
      }
    }
  }
  close(fd);
  return received;
}

// The mapping of read errors to answers, as the server defines it.
int StatusForReadError(const error_code& error) {
  if (error == http::error::header_limit) return 431;
  if (error == http::error::body_limit) return 413;
  if (error.category() == http::make_error_code(http::error::bad_method).category() &&
      error != http::error::partial_message && error != http::error::end_of_stream) {
    return 400;
  }
  return 0;
}

// The wire form of one answer, with the body read from the reply's file where it has one; false
// when the file comes up short, after which the connection can only close.
bool AppendAnswer(std::string& out, web::Reply reply, bool head, bool keep_alive, bool client_default) {
  const bool with_body = !head && web::StatusHasBody(reply.status);
  std::ifstream file;
  if (reply.IsFile() && with_body) {
    file.open(reply.file, std::ios::binary);
    if (!file.is_open()) reply = web::ErrorReply(403);
  }
  web::AppendHead(out, reply, web::FormatHttpDate(std::chrono::floor<std::chrono::seconds>(
                                  std::chrono::system_clock::now())),
                  keep_alive, client_default);
  if (!with_body) return true;
  if (!reply.IsFile()) {
    out += reply.body;
    return true;
  }
  for (const auto& piece : reply.pieces) {
    if (!piece.span) {
      out += piece.text;
      continue;
    }
    std::string bytes(piece.span->length, '\0');
    file.seekg(static_cast<std::streamoff>(piece.span->offset));
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uint64_t>(file.gcount()) != bytes.size()) return false;
    out += bytes;
  }
  return true;
}

// What the server should answer to the whole input: each request parsed by Beast's stock parser
// and served by the site, until a request is malformed, cut short or ends the connection.
struct Answers {
  std::string text;
  std::vector<bool> heads;  // for each answer, whether it answers a HEAD request
  // Beast's reading of a header that does not end within the header limit depends on how the
  // bytes arrive: all at once, a long request line and fields may pass and a malformed
  // unfinished header is refused with 400; split by TCP, the limit counts from the request's
  // start (431) unless the piece that brings the blank line starts below the limit, and an
  // unfinished header waits for its blank line, then ends cut short. From such a request on,
  // the server may answer as expected, as if there were no header limit, or with 400 or 431, or
  // not at all; `settled` is the text before it.
  std::optional<std::string> settled;
};

// Whether the header starting at request ends, blank line included, within the header limit.
bool HeaderEndsInTime(std::string_view request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end != std::string_view::npos && end + 4 <= kHeaderLimit;
}

Answers ExpectedAnswers(const web::Site& site, std::string_view input, std::size_t header_limit = kHeaderLimit) {
  Answers answers;
  std::string& out = answers.text;
  std::vector<bool>& heads = answers.heads;
  while (!input.empty()) {
    if (!answers.settled && !HeaderEndsInTime(input)) answers.settled = out;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(header_limit));
    parser.body_limit(kBodyLimit);
    parser.eager(true);
    // Fed as the server feeds it: what has arrived, then the end of the stream once more is needed.
    error_code error;
    for (;;) {
      if (!input.empty()) {
        const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), error);
        input.remove_prefix(used);
        if (error == http::error::need_more) {
          error = {};
        } else if (error || parser.is_done()) {
          break;
        } else if (used != 0) {
          continue;
        }
      }
      if (!parser.got_some()) return answers;  // the client closed between requests
      parser.put_eof(error);
      break;
    }
    // A request line whose version is shorter than "HTTP/x.y" is refused (400) only once eight
    // bytes from the version's start have arrived; with fewer in the buffer Beast asks for more
    // and then looks for the blank line only behind what it had, so the request ends cut short.
    if (error == http::error::bad_version && !answers.settled) answers.settled = out;
    if (error) {
      const int status = StatusForReadError(error);
      if (status != 0) {
        heads.push_back(false);
        AppendAnswer(out, web::ErrorReply(status), false, false, true);
      }
      break;
    }
    const auto& request = parser.get();
    const web::Request view{.method = {request.method_string().data(), request.method_string().size()},
                            .target = {request.target().data(), request.target().size()},
                            .header = [&request](std::string_view name) {
                              const auto value = request[boost::beast::string_view(name.data(), name.size())];
                              return std::string_view(value.data(), value.size());
                            }};
    web::Reply reply = site.Serve(view);
    // The parser weighs every Connection field; the message's keep_alive() looks at the first only.
    const bool keep_alive = parser.keep_alive() && !reply.close;
    const bool head = request.method() == http::verb::head;
    heads.push_back(head);
    if (!AppendAnswer(out, std::move(reply), head, keep_alive, request.version() >= 11) || !keep_alive) break;
  }
  return answers;
}

// Checks that text is a sequence of complete, well-formed responses, one per entry of heads.
void CheckResponses(std::string_view text, const std::vector<bool>& heads) {
  std::size_t answered = 0;
  while (!text.empty()) {
    FUZZ_CHECK(answered < heads.size(), "more answers than requests");
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1024 * 1024);
    parser.skip(heads[answered]);
    parser.eager(true);
    error_code error;
    const std::size_t used = parser.put(boost::asio::buffer(text.data(), text.size()), error);
    FUZZ_CHECK(!error && parser.is_done(), "answer is not a complete HTTP response: " + error.message() + " in " +
                                               Shown(text.substr(0, 400)));
    const auto& response = parser.get();
    FUZZ_CHECK(response.version() == 11, "answer is not HTTP/1.1");
    FUZZ_CHECK(response.find(http::field::date) != response.end(), "answer without Date");
    const bool bodiless = response.result_int() == 204 || response.result_int() == 304;
    FUZZ_CHECK(bodiless == (response.find(http::field::content_length) == response.end()),
               "Content-Length missing or out of place");
    text.remove_prefix(used);
    ++answered;
  }
}

// Removes what legitimately differs between two servings of the same request: the Date line, and
// the random boundary of multipart answers.
std::string Normalized(std::string text) {
  for (std::size_t at = 0; (at = text.find("\r\nDate: ", at)) != std::string::npos;) {
    const std::size_t end = text.find("\r\n", at + 2);
    text.erase(at + 2, end - at);
  }
  constexpr std::string_view kBoundary = "multipart/byteranges; boundary=";
  for (std::size_t at = 0; (at = text.find(kBoundary, at)) != std::string::npos; at += kBoundary.size()) {
    const std::size_t start = at + kBoundary.size();
    const std::string boundary = text.substr(start, text.find("\r\n", start) - start);
    if (boundary.empty()) continue;
    for (std::size_t found = 0; (found = text.find(boundary, found)) != std::string::npos;) {
      text.replace(found, boundary.size(), "BOUNDARY");
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Deployment deployment;
  const auto conversation = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!conversation) return 0;

  // However TCP splits the stream, the answers are those to the whole stream at once.
  bool reset = false;
  const std::string answered = Normalized(Converse(deployment.port(), *conversation, reset));
  const Answers answers = ExpectedAnswers(deployment.site(), conversation->stream);
  CheckResponses(answers.text, answers.heads);
  const std::string expected = Normalized(answers.text);
  if (answered == expected) return 0;
  if (answers.settled) {
    const std::string settled = Normalized(*answers.settled);
    const auto alike = [&](const std::string& text) {
      return answered == text || (reset && text.starts_with(answered));
    };
    if (alike(settled)) return 0;
    if (alike(Normalized(ExpectedAnswers(deployment.site(), conversation->stream, kNoHeaderLimit).text))) return 0;
    for (const int status : {400, 431}) {
      std::string refused = *answers.settled;
      AppendAnswer(refused, web::ErrorReply(status), false, false, true);
      if (alike(Normalized(refused))) return 0;
    }
  }
  FUZZ_CHECK(reset && expected.starts_with(answered),
             "server answered " + Shown(answered.substr(0, 600)) + " expected " + Shown(expected.substr(0, 600)) +
                 (reset ? " (connection reset)" : "") + " " + CutsText(*conversation));
  return 0;
}
