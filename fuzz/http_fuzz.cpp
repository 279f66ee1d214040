// HTTP request handling through the real server: the agent's routes, controllers and static files
// in a temporary deployment, served by web::Server on loopback. The input is the byte stream a
// client sends on one connection (any number of pipelined requests, cut anywhere), with up to four
// places where the client pauses so that TCP delivers the stream in pieces. What the server
// answers must equal what Beast's stock request parser, HTTP's framing rules (read here from the
// RFCs, apart from the server's code), Site::Serve and AppendHead make of the whole stream at once,
// request by request, however it was split, and must read as well-formed HTTP responses.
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
#include "platform/http/ip_address.h"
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

// A request refused as malformed: its status's error page, after which the connection closes.
std::string RefusalAnswer(int status) {
  std::string out;
  AppendAnswer(out, web::ErrorReply(status), false, false, true);
  return out;
}

// ---- Framing rules, read from RFC 9110 and 9112 (Host, Transfer-Encoding, Content-Length,
// request targets, Expect) and RFC 3986 (hosts), without the server's code. They judge a header
// the stock parser has accepted, before its body is read. ----

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || std::string_view("-._~").contains(c); }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").contains(c); }
bool IsTokenChar(char c) { return IsAlpha(c) || IsDigit(c) || std::string_view("!#$%&'*+-.^_`|~").contains(c); }

bool AllOf(std::string_view text, bool (*is)(char)) { return std::ranges::all_of(text, is); }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::ranges::equal(a, b, {}, lower, lower);
}

std::string_view TrimBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// dec-octet: 0 to 255 without leading zeros.
bool IsDecOctet(std::string_view text) {
  if (text.empty() || text.size() > 3 || !AllOf(text, IsDigit) || (text.size() > 1 && text[0] == '0')) return false;
  return std::stoi(std::string(text)) <= 255;
}

bool IsIpv4Address(std::string_view text) {
  for (int octet = 0; octet < 4; ++octet) {
    const std::size_t dot = text.find('.');
    if ((dot == std::string_view::npos) != (octet == 3) || !IsDecOctet(text.substr(0, dot))) return false;
    text = octet == 3 ? std::string_view() : text.substr(dot + 1);
  }
  return true;
}

// How many 16-bit pieces a run of h16 ("1*4HEXDIG") separated by single colons stands for, an
// IPv4 address (two pieces) allowed at its end; none when text is no such run. Empty text is 0.
std::optional<int> Ipv6Pieces(std::string_view text, bool ipv4_may_end) {
  if (text.empty()) return 0;
  for (int pieces = 0;; ++pieces) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    const bool h16 = !part.empty() && part.size() <= 4 && AllOf(part, IsHexDigit);
    if (colon == std::string_view::npos) {
      if (h16) return pieces + 1;
      if (ipv4_may_end && IsIpv4Address(part)) return pieces + 2;
      return std::nullopt;
    }
    if (!h16) return std::nullopt;
    text.remove_prefix(colon + 1);
  }
}

// IPv6address: eight pieces, or fewer with one "::" standing for at least one piece of zeros.
bool IsIpv6Address(std::string_view text) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) return Ipv6Pieces(text, true) == 8;
  const auto before = Ipv6Pieces(text.substr(0, gap), false);
  const auto after = Ipv6Pieces(text.substr(gap + 2), true);
  return before && after && *before + *after <= 7;
}

// IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ).
bool IsIpvFuture(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot == 1 || !AllOf(text.substr(1, dot - 1), IsHexDigit)) return false;
  const std::string_view rest = text.substr(dot + 1);
  return !rest.empty() && AllOf(rest, [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
}

// What the brackets of an IP literal hold: an IPv6 address or an IPvFuture.
bool IsIpLiteralInside(std::string_view text) { return IsIpv6Address(text) || IsIpvFuture(text); }

// reg-name: *( unreserved / pct-encoded / sub-delims ).
bool IsRegName(std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (IsUnreserved(text[at]) || IsSubDelim(text[at])) continue;
    if (text[at] != '%' || at + 2 >= text.size() || !IsHexDigit(text[at + 1]) || !IsHexDigit(text[at + 2])) {
      return false;
    }
    at += 2;
  }
  return true;
}

// The host of a text read as `host [ ":" port ]` (the Host field, an authority without user
// information), brackets included; none when the text is no such thing. An IPv4 address is a
// reg-name by its characters, so it needs no reading of its own; the host may be empty.
std::optional<std::string_view> HostOf(std::string_view text) {
  std::string_view host;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || !IsIpLiteralInside(text.substr(1, close - 1))) {
      return std::nullopt;
    }
    host = text.substr(0, close + 1);
  } else {
    host = text.substr(0, text.find(':'));
    if (!IsRegName(host)) return std::nullopt;
  }
  const std::string_view port = text.substr(host.size());
  if (!port.empty() && (port[0] != ':' || !AllOf(port.substr(1), IsDigit))) return std::nullopt;
  return host;
}

// The authority of a target in absolute form with an http or https scheme (the scheme in any
// case); none for any other target. It ends where the path, query or fragment begins.
std::optional<std::string_view> AbsoluteTargetAuthority(std::string_view target) {
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && SameIgnoringCase(target.substr(0, scheme.size()), scheme)) {
      const std::string_view rest = target.substr(scheme.size());
      return rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  return std::nullopt;
}

// What the framing rules make of a header.
struct Framing {
  std::optional<int> refusal;     // the status to refuse the request with, before its body
  bool expects_continue = false;  // the client waits for 100 Continue before it sends its body
};

Framing JudgeHeader(const http::request<http::string_body>& request) {
  Framing framing;
  const bool http11 = request.version() >= 11;
  const auto valid_host = [](std::string_view text, bool must_name_one) {
    const auto host = HostOf(text);
    return host && !(must_name_one && host->empty());
  };

  int hosts = 0;
  bool hosts_valid = true;
  bool length = false;
  bool transfer_encoding = false;
  bool malformed_coding = false;
  std::vector<bool> codings_chunked;  // for each coding of every Transfer-Encoding field in order: chunked?
  for (const auto& field : request) {
    const std::string_view name(field.name_string().data(), field.name_string().size());
    const std::string_view value(field.value().data(), field.value().size());  // without blanks around
    if (SameIgnoringCase(name, "Host")) {
      ++hosts;
      hosts_valid = valid_host(value, false) && hosts_valid;
    } else if (SameIgnoringCase(name, "Content-Length")) {
      length = true;
    } else if (SameIgnoringCase(name, "Expect")) {
      if (http11 && SameIgnoringCase(value, "100-continue")) framing.expects_continue = true;
    } else if (SameIgnoringCase(name, "Transfer-Encoding")) {
      transfer_encoding = true;
      // transfer-coding = token *( OWS ";" OWS transfer-parameter ), in a list whose empty
      // elements count for nothing.
      for (std::string_view rest = value; !rest.empty();) {
        const std::size_t comma = rest.find(',');
        const std::string_view element = TrimBlanks(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (element.empty()) continue;
        const std::size_t semicolon = element.find(';');
        const std::string_view coding = TrimBlanks(element.substr(0, semicolon));
        const bool chunked = SameIgnoringCase(coding, "chunked");
        if (coding.empty() || !AllOf(coding, IsTokenChar) || (chunked && semicolon != std::string_view::npos)) {
          malformed_coding = true;  // chunked is defined without parameters
        }
        codings_chunked.push_back(chunked);
      }
    }
  }
  const auto authority = AbsoluteTargetAuthority({request.target().data(), request.target().size()});
  // The Host field: exactly one in HTTP/1.1, at most one before, always a valid host; a URI in
  // the target that names no host, or names it with user information, is as bad.
  if (hosts > 1 || !hosts_valid || (http11 && hosts == 0) || (authority && !valid_host(*authority, true))) {
    framing.refusal = 400;
    return framing;
  }
  if (!transfer_encoding) return framing;
  // Either framing alone, never both; no coding from an HTTP/1.0 client, which cannot have meant
  // chunked framing; chunked, the one coding that frames a body, only once and last.
  const auto chunked_count = std::ranges::count(codings_chunked, true);
  if (length || !http11 || malformed_coding || codings_chunked.empty() ||
      (chunked_count > 0 && (chunked_count > 1 || !codings_chunked.back()))) {
    framing.refusal = 400;
  } else if (chunked_count != static_cast<std::ptrdiff_t>(codings_chunked.size())) {
    framing.refusal = 501;  // a coding this server does not decode
  }
  return framing;
}

// ---- The model: what the server should answer to the whole input ----

// The interim "100 Continue" a request may get before its final answer. The server sends it when
// it has the header of a request that asked for it and the body is not all there; which reads
// that happens at depends on how TCP and the server's buffer split the stream, except where the
// client stops: at the end of the stream, and at a cut inside such a body, where the client waits
// for it as a real client does.
enum class Interim { kNone, kMaybe, kRequired };
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// What the server answers to one request it reads.
struct Exchange {
  Interim interim = Interim::kNone;
  std::optional<std::string> answer;  // none when the request ends cut short
  bool head = false;                  // whether the answer is to a HEAD request
};

// A cut at which the client waits for the interim answer to exchanges[exchange].
struct ContinueWait {
  std::size_t cut;
  std::size_t exchange;
};

struct Answers {
  std::vector<Exchange> exchanges;
  // Beast's reading of a header that does not end within the header limit depends on how the
  // bytes arrive: all at once, a long request line and fields may pass and a malformed
  // unfinished header is refused with 400; split by TCP, the limit counts from the request's
  // start (431) unless the piece that brings the blank line starts below the limit, and an
  // unfinished header waits for its blank line, then ends cut short. From such a request on,
  // the server may answer as expected, as if there were no header limit, or with 400 or 431, or
  // not at all; `settled` is the number of exchanges before it.
  std::optional<std::size_t> settled;
  std::vector<ContinueWait> waits;  // in the order of the cuts
};

// How the model reads the stream.
struct Reading {
  std::size_t header_limit = kHeaderLimit;
  // The cuts at which the client waited for 100 Continue; none while they are being planned,
  // when it waits at every cut inside a body that waits for it.
  std::optional<std::vector<std::size_t>> waited;
  // The port the server listens on: the reset's answer names it, and hears only loopback peers.
  std::uint16_t server_port = 0;
};

// Whether the header starting at request ends, blank line included, within the header limit.
bool HeaderEndsInTime(std::string_view request) {
  const std::size_t end = request.find("\r\n\r\n");
  return end != std::string_view::npos && end + 4 <= kHeaderLimit;
}

using RequestParser = http::request_parser<http::string_body>;

// Feeds the parser what is left of the stream, as the server feeds it what has arrived, then the
// end of the stream once it needs more; until the header is parsed when header_only, else until
// the request is whole. An error, or none when the parser got that far.
error_code Feed(RequestParser& parser, std::string_view& input, bool header_only) {
  const auto reached = [&] { return parser.is_done() || (header_only && parser.is_header_done()); };
  error_code error;
  while (!input.empty()) {
    const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), error);
    input.remove_prefix(used);
    if (error == http::error::need_more) break;
    if (error) return error;
    if (reached()) return {};
    if (used == 0) break;
  }
  parser.put_eof(error);
  return error;
}

// Whether a server that has received `bytes` of a request, which passes the framing rules, reads
// its body then: the header is parsed, the body is not whole and nothing went wrong.
bool InBodyAfter(std::string_view bytes, std::size_t header_limit) {
  RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(header_limit));
  parser.body_limit(kBodyLimit);
  parser.eager(true);
  while (!bytes.empty()) {
    error_code error;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
    bytes.remove_prefix(used);
    if (error == http::error::need_more) break;
    if (error || parser.is_done()) return false;
    if (used == 0) break;
  }
  return parser.is_header_done() && !parser.is_done();
}

// Each request parsed by Beast's stock parser, judged by the framing rules once its header is in
// and served by the site, until a request is refused, malformed, cut short or ends the connection.
Answers ExpectedAnswers(const web::Site& site, const Conversation& conversation, const Reading& reading) {
  Answers answers;
  const std::string_view stream = conversation.stream;
  std::string_view input = stream;
  while (!input.empty()) {
    const std::size_t start = stream.size() - input.size();
    if (!answers.settled && !HeaderEndsInTime(input)) answers.settled = answers.exchanges.size();
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(reading.header_limit));
    parser.body_limit(kBodyLimit);
    parser.eager(false);  // the header alone first: the rules come before the body
    error_code error = Feed(parser, input, /*header_only=*/true);
    // A request line whose version is shorter than "HTTP/x.y" is refused (400) only once eight
    // bytes from the version's start have arrived; with fewer in the buffer Beast asks for more
    // and then looks for the blank line only behind what it had, so the request ends cut short.
    if (error == http::error::bad_version && !answers.settled) answers.settled = answers.exchanges.size();
    Exchange exchange;
    if (!error) {
      const Framing framing = JudgeHeader(parser.get());
      if (framing.refusal) {
        exchange.answer = RefusalAnswer(*framing.refusal);
        answers.exchanges.push_back(std::move(exchange));
        break;
      }
      if (framing.expects_continue && !parser.is_done()) {
        exchange.interim = Interim::kMaybe;
        const auto in_body = [&](std::size_t at) {
          return InBodyAfter(stream.substr(start, at - start), reading.header_limit);
        };
        for (const std::size_t cut : conversation.cuts) {
          if (cut <= start || !in_body(cut)) continue;
          if (!reading.waited) {
            answers.waits.push_back({.cut = cut, .exchange = answers.exchanges.size()});
            exchange.interim = Interim::kRequired;
          } else if (std::ranges::find(*reading.waited, cut) != reading.waited->end()) {
            exchange.interim = Interim::kRequired;
          }
        }
        if (in_body(stream.size())) exchange.interim = Interim::kRequired;  // the body ends cut short
      }
      parser.eager(true);
      if (!parser.is_done()) error = Feed(parser, input, /*header_only=*/false);
    }
    if (error) {
      if (const int status = StatusForReadError(error); status != 0) exchange.answer = RefusalAnswer(status);
      if (exchange.answer || exchange.interim != Interim::kNone) answers.exchanges.push_back(std::move(exchange));
      break;
    }
    const auto& request = parser.get();
    const web::Request view{.method = {request.method_string().data(), request.method_string().size()},
                            .target = {request.target().data(), request.target().size()},
                            .header =
                                [&request](std::string_view name) {
                                  const auto value = request[boost::beast::string_view(name.data(), name.size())];
                                  return std::string_view(value.data(), value.size());
                                },
                            .endpoints =
                                [port = reading.server_port] {
                                  return web::Endpoints{.peer = brindle::platform::http::ParseIp("127.0.0.1"),
                                                        .local_port = port};
                                }};
    web::Reply reply = site.Serve(view);
    // The parser weighs every Connection field; the message's keep_alive() looks at the first only.
    const bool keep_alive = parser.keep_alive() && !reply.close;
    exchange.head = request.method() == http::verb::head;
    exchange.answer.emplace();
    const bool whole =
        AppendAnswer(*exchange.answer, std::move(reply), exchange.head, keep_alive, request.version() >= 11);
    answers.exchanges.push_back(std::move(exchange));
    if (!whole || !keep_alive) break;
  }
  return answers;
}

// ---- Reading answers ----

struct ParsedResponse {
  bool complete = false;  // a whole response lies at the start of the text
  error_code error;       // why not, when the text cannot start one
  std::size_t size = 0;
  int status = 0;
  unsigned version = 0;
  bool date = false;
  bool content_length = false;
};

// The response at the start of text; head tells that it answers a HEAD request.
ParsedResponse ParseResponse(std::string_view text, bool head) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.header_limit(1024 * 1024);
  parser.skip(head);
  parser.eager(true);
  ParsedResponse parsed;
  parsed.size = parser.put(boost::asio::buffer(text.data(), text.size()), parsed.error);
  if (parsed.error == http::error::need_more) parsed.error = {};
  parsed.complete = !parsed.error && parser.is_done();
  if (!parser.is_header_done()) return parsed;
  const auto& response = parser.get();
  parsed.status = static_cast<int>(response.result_int());
  parsed.version = response.version();
  parsed.date = response.find(http::field::date) != response.end();
  parsed.content_length = response.find(http::field::content_length) != response.end();
  return parsed;
}

// Checks that the model's answers, interim ones included, are complete, well-formed responses in
// the order of the exchanges: a 100 Continue without Date or Content-Length only right before a
// final answer (or at the end, for a body cut short), final answers with both where they belong.
void CheckResponses(const std::vector<Exchange>& exchanges) {
  std::string text;
  for (const Exchange& exchange : exchanges) {
    if (exchange.interim != Interim::kNone) text += kContinue;
    if (exchange.answer) text += *exchange.answer;
  }
  std::string_view rest = text;
  const auto next = [&rest](bool head) {
    const ParsedResponse parsed = ParseResponse(rest, head);
    FUZZ_CHECK(parsed.complete, "answer is not a complete HTTP response: " + parsed.error.message() + " in " +
                                    Shown(rest.substr(0, 400)));
    FUZZ_CHECK(parsed.version == 11, "answer is not HTTP/1.1");
    rest.remove_prefix(parsed.size);
    return parsed;
  };
  for (const Exchange& exchange : exchanges) {
    if (exchange.interim != Interim::kNone) {
      const ParsedResponse interim = next(false);
      FUZZ_CHECK(interim.status == 100 && !interim.date && !interim.content_length,
                 "interim answer is not a bare 100 Continue");
    }
    if (!exchange.answer) continue;
    const ParsedResponse final_answer = next(exchange.head);
    FUZZ_CHECK(final_answer.status >= 200, "final answer with an interim status");
    FUZZ_CHECK(final_answer.date, "answer without Date");
    const bool bodiless = final_answer.status == 204 || final_answer.status == 304;
    FUZZ_CHECK(bodiless != final_answer.content_length, "Content-Length missing or out of place");
  }
  FUZZ_CHECK(rest.empty(), "more answers than requests");
}

// Follows the answers as they arrive: how many final answers have come whole, and after how many
// the latest 100 Continue came.
struct AnswerProgress {
  std::size_t read = 0;  // bytes of whole responses
  std::size_t finals = 0;
  std::optional<std::size_t> continue_after;
  bool unreadable = false;  // not HTTP responses: nothing more to wait for

  void Follow(std::string_view received, const std::vector<Exchange>& exchanges) {
    while (!unreadable && read < received.size()) {
      const bool head = finals < exchanges.size() && exchanges[finals].head;
      const ParsedResponse parsed = ParseResponse(received.substr(read), head);
      if (parsed.error) unreadable = true;
      if (!parsed.complete) return;
      read += parsed.size;
      if (parsed.status == 100) {
        continue_after = finals;
      } else {
        ++finals;
      }
    }
  }
  // Whether the interim answer to exchanges[exchange] has come, or will not come now.
  bool ContinueSettled(std::size_t exchange) const {
    return unreadable || finals > exchange || continue_after == exchange;
  }
};

// A client waiting for 100 Continue gives up at last and sends its body all the same (curl after
// a second); here the wait guards only against a server that never sends it, whose answers then
// come without it, and every wait of one input ends by then, well within libFuzzer's timeout.
constexpr auto kLongestContinueWait = std::chrono::seconds(4);

// Sends the stream on a fresh connection, piece by piece with a pause at each cut (or, at a cut
// inside a body that waits for 100 Continue, until it has come), closes the sending side and reads
// until the server closes; answers are read all along, so a server that answers before it has the
// whole stream never waits for the client. `reset` tells that the server reset the connection,
// which may discard answers it sent.
std::string Converse(std::uint16_t port, const Conversation& conversation, const Answers& plan, bool& reset) {
  using Clock = std::chrono::steady_clock;
  const int fd = Connect(port);
  const std::string_view stream = conversation.stream;
  const auto give_up_waiting = Clock::now() + kLongestContinueWait;
  auto cut = conversation.cuts.begin();
  std::size_t sent_until = 0;
  std::optional<Clock::time_point> paused_until;
  std::optional<std::size_t> continue_for;  // the exchange whose 100 Continue the client waits for
  AnswerProgress progress;
  bool sending = !stream.empty();
  if (!sending) shutdown(fd, SHUT_WR);
  std::string received;
  reset = false;
  for (;;) {
    const auto now = Clock::now();
    if (paused_until && now >= *paused_until) paused_until.reset();
    if (continue_for && (progress.ContinueSettled(*continue_for) || now >= give_up_waiting)) continue_for.reset();
    const std::optional<Clock::time_point> until = continue_for ? give_up_waiting : paused_until;
    const int timeout =
        until ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count()) : -1;
    const bool writing = sending && !paused_until && !continue_for;
    pollfd waiting{.fd = fd, .events = static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), .revents = 0};
    if (poll(&waiting, 1, timeout) < 0) {
      FUZZ_CHECK(errno == EINTR, "poll failed: " + ErrnoText(errno));
      continue;
    }
    if (writing && (waiting.revents & (POLLOUT | POLLERR | POLLHUP))) {
      const std::size_t piece_end = cut != conversation.cuts.end() ? *cut : stream.size();
      const ssize_t sent = send(fd, stream.data() + sent_until, piece_end - sent_until, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) sent_until += static_cast<std::size_t>(sent);
      if ((sent < 0 && errno != EAGAIN && errno != EINTR) || sent_until == stream.size()) {
        sending = false;
        shutdown(fd, SHUT_WR);
      } else if (sent_until == piece_end) {
        ++cut;
        const auto wait = std::ranges::find(plan.waits, piece_end, &ContinueWait::cut);
        if (wait != plan.waits.end()) {
          continue_for = wait->exchange;
          progress.Follow(received, plan.exchanges);
        } else {
          paused_until = Clock::now() + kPauseAtCut;
        }
      }
    }
    if (waiting.revents & (POLLIN | POLLERR | POLLHUP)) {
      char buffer[65536];
      const ssize_t count = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (count > 0) {
        received.append(buffer, static_cast<std::size_t>(count));
        if (continue_for) progress.Follow(received, plan.exchanges);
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

// ---- Comparing ----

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

// Whether the (normalized) answers are those of the exchanges, each interim answer there or not as
// it may be; after a reset, any beginning of them.
bool Matches(std::string_view answered, const std::vector<Exchange>& exchanges, bool reset) {
  const auto cut_off_in = [&](std::string_view whole) { return reset && whole.starts_with(answered); };
  for (const Exchange& exchange : exchanges) {
    if (exchange.interim != Interim::kNone) {
      if (answered.starts_with(kContinue)) {
        answered.remove_prefix(kContinue.size());
      } else if (cut_off_in(kContinue)) {
        return true;
      } else if (exchange.interim == Interim::kRequired) {
        return false;
      }
    }
    if (!exchange.answer) continue;
    const std::string answer = Normalized(*exchange.answer);
    if (!answered.starts_with(answer)) return cut_off_in(answer);
    answered.remove_prefix(answer.size());
  }
  return answered.empty();
}

// The exchanges' answers as one text, for reports; an interim answer that may or may not come is
// marked so.
std::string ExpectedText(const std::vector<Exchange>& exchanges) {
  std::string text;
  for (const Exchange& exchange : exchanges) {
    if (exchange.interim == Interim::kMaybe) text += "{maybe: ";
    if (exchange.interim != Interim::kNone) text += kContinue;
    if (exchange.interim == Interim::kMaybe) text += "}";
    if (exchange.answer) text += Normalized(*exchange.answer);
  }
  return text;
}

// The other answers the server may give where the reading is not certain: a header over the limit
// (see Answers::settled). The client's waits for 100 Continue stay those it made.
std::vector<std::vector<Exchange>> OtherAllowedAnswers(const web::Site& site, std::uint16_t port,
                                                       const Conversation& conversation, const Answers& expected) {
  std::vector<std::size_t> waited;
  for (const ContinueWait& wait : expected.waits) waited.push_back(wait.cut);
  std::vector<std::vector<Exchange>> allowed;
  const auto add_unsure_header = [&](const Answers& answers) {
    if (!answers.settled) return;
    const std::vector<Exchange> settled(answers.exchanges.begin(),
                                        answers.exchanges.begin() + static_cast<std::ptrdiff_t>(*answers.settled));
    allowed.push_back(settled);
    for (const int status : {400, 431}) {
      allowed.push_back(settled);
      allowed.back().push_back({.interim = Interim::kNone, .answer = RefusalAnswer(status), .head = false});
    }
    const Reading unlimited{.header_limit = kNoHeaderLimit, .waited = waited, .server_port = port};
    allowed.push_back(ExpectedAnswers(site, conversation, unlimited).exchanges);
  };
  add_unsure_header(expected);
  return allowed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Deployment deployment;
  const auto conversation = Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!conversation) return 0;

  // However TCP splits the stream, the answers are those to the whole stream at once.
  const Answers expected = ExpectedAnswers(deployment.site(), *conversation, Reading{.server_port = deployment.port()});
  CheckResponses(expected.exchanges);
  bool reset = false;
  const std::string answered = Normalized(Converse(deployment.port(), *conversation, expected, reset));
  if (Matches(answered, expected.exchanges, reset)) return 0;
  for (const auto& other : OtherAllowedAnswers(deployment.site(), deployment.port(), *conversation, expected)) {
    if (Matches(answered, other, reset)) return 0;
  }
  FUZZ_CHECK(false, "server answered " + Shown(answered.substr(0, 600)) + " expected " +
                        Shown(ExpectedText(expected.exchanges).substr(0, 600)) + (reset ? " (connection reset)" : "") +
                        " " + CutsText(*conversation));
  return 0;
}
