// The connection state machine on its own: up to six web::Connection objects on one io_context
// that the fuzzer's thread runs, each over one end of a socketpair whose other end the fuzzer
// holds as the client. The input is a script that builds each client's request stream from a set
// of shapes (echoed ids, large static files, folded fields, Expect: 100-continue, refused framing,
// heads cut short) and orders every step: how many bytes each client sends and reads, when the
// connections run, when a client half-closes or closes, when the longest-waiting connection is
// evicted. Nothing runs on another thread, so an input always plays out the same way.
//
// Each client must receive exactly what a small model of the rules gives its requests, in order,
// as well-formed HTTP/1.1 answers: its own echoed id, the static file's exact bytes, the status
// of refused framing followed by the end of the connection, a 100 Continue where it was asked for
// and nowhere else; and every connection must end once its client has stopped sending.
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++23

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "fuzz_support.h"
#include "platform/templates/template_set.h"
#include "platform/web/connection.h"
#include "platform/web/context.h"
#include "platform/web/routes.h"
#include "platform/web/site.h"

// The fuzzer's own code carries no coverage hooks: new coverage should mean the server did
// something new, not that the model or the checks took another branch.
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace web = brindle::platform::web;
using brindle::fuzz::Shown;

constexpr std::size_t kMostConnections = 6;
constexpr std::size_t kMostRequests = 48;             // over all connections of one input
constexpr std::size_t kMostFileRequests = 6;          // each moves a few hundred KB
constexpr std::size_t kMostSteps = 1500;              // of one input's script
constexpr std::size_t kMostStreamBytes = 128 * 1024;  // of one client's requests
// The server's own limit on a body, which a refused request's Content-Length exceeds.
constexpr std::uint64_t kOverBodyLimit = 2 * 1024 * 1024;
// The client end's send buffer: large enough that a step's bytes usually go through at once.
constexpr int kClientSendBuffer = 32 * 1024;
// The server end's send buffer, chosen by the input: small, so that answers only partly fit.
constexpr int kServerSendBuffers[] = {2048, 4096, 8192, 32768};
// Bounds on settling, far above what any input needs: beyond them the server spins.
constexpr int kMostPollRounds = 100000;
constexpr int kMostDrainRounds = 100000;

std::string ErrnoText(int error) { return std::to_string(error) + " " + std::strerror(error); }

// ---------------------------------------------------------------------------------------------
// The deployment: a working directory with static files of distinct contents, and a site whose
// only action echoes what identifies its request.

struct StaticFile {
  std::string path;  // the request path, "/static/one.bin"
  std::string bytes;
};

// Bytes no two files share: a xorshift stream seeded per file.
std::string DistinctBytes(std::size_t size, std::uint64_t seed) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (char& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return bytes;
}

// What the echo action writes back: the method, then the X-Id, X-Fold and X-Pad-<n> fields as the
// site read them, so that every field of the head is checked and a long head gets a long answer.
std::string EchoBody(std::string_view method, std::string_view id, std::string_view fold,
                     const std::vector<std::string_view>& pads) {
  std::string body(method);
  body.append(" ").append(id).append(" ").append(fold);
  for (const std::string_view pad : pads) body.append(" ").append(pad);
  return body;
}

std::string PadName(std::size_t index) { return "X-Pad-" + std::to_string(index); }

class Deployment {
 public:
  Deployment() {
    const fs::path work = scratch_.path() / "work";
    fs::create_directories(work / "static");
    // Sizes that end inside a 64 KiB write chunk (one just past four of them), and one far smaller.
    const std::pair<std::string_view, std::size_t> files[] = {
        {"one.bin", 150001}, {"two.bin", 200000}, {"three.bin", 262161}, {"small.bin", 1000}};
    std::uint64_t seed = 1;
    for (const auto& [name, size] : files) {
      StaticFile file{.path = "/static/" + std::string(name), .bytes = DistinctBytes(size, seed++)};
      std::ofstream(work / "static" / name, std::ios::binary) << file.bytes;
      files_.push_back(std::move(file));
    }
    routes_.AddFixed("/echo", "Echo", [](web::Context& context) {
      std::vector<std::string_view> pads;
      while (!context.Header(PadName(pads.size())).empty()) pads.push_back(context.Header(PadName(pads.size())));
      context.Write(EchoBody(context.Method(), context.Header("X-Id"), context.Header("X-Fold"), pads));
    });
    site_.emplace(routes_, web::TemplateSet{}, work);
  }
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  const web::Site& site() const { return *site_; }
  const std::vector<StaticFile>& files() const { return files_; }

 private:
  brindle::fuzz::ScratchDir scratch_;
  std::vector<StaticFile> files_;
  web::Routes routes_;
  std::optional<web::Site> site_;
};

// ---------------------------------------------------------------------------------------------
// The model: what each request must be answered with, and how much of it must have arrived first.

enum class ConnectionField { kNone, kClose, kKeepAlive };

struct ExpectedAnswer {
  int status = 200;
  // The exact body, when the model knows it (a HEAD's is a GET's, unsent): a text of its own, or
  // a stretch of a static file.
  std::optional<std::string> text;
  const std::string* file = nullptr;
  std::size_t file_first = 0;
  std::size_t file_length = 0;
  bool head = false;    // no body bytes on the wire, whatever the Content-Length
  bool closes = false;  // the server closes after it
  ConnectionField connection = ConnectionField::kNone;
  std::optional<std::string> content_range;

  std::optional<std::string_view> Body() const {
    if (file != nullptr) return std::string_view(*file).substr(file_first, file_length);
    return text;
  }
};

constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// One request of a client's stream; offsets count from the start of the stream.
struct PlannedRequest {
  std::string label;  // for reports: "1.3 expect-continue"
  std::size_t begin = 0;
  std::size_t head_end = 0;  // just past the blank line (past the end when the head is cut short)
  std::size_t end = 0;
  std::size_t complete_end = 0;  // where it would end if it were not cut short
  // The answer may come once answer_from bytes of the stream have arrived, and must once
  // answer_by have (a refusal may come as soon as the parser sees the fault); kNever for a
  // request cut short.
  std::size_t answer_from = 0;
  std::size_t answer_by = 0;
  bool expects_continue = false;  // HTTP/1.1, Expect: 100-continue and a body to wait for
  ExpectedAnswer answer;
};

// The request's bits that most shapes read, from the input's flag byte.
struct Flags {
  bool head;          // bit 0: HEAD for GET
  bool connection;    // bit 1: "Connection: close" (HTTP/1.1) or "Connection: keep-alive" (1.0)
  bool http10;        // bit 2
  bool alternative;   // bit 3: the shape's other form (chunked body, another coding...)
  bool fold_fillers;  // bit 4: filler fields folded over two lines
  int filler_length;  // bits 5-7, in steps of 48 bytes

  explicit Flags(std::uint8_t bits)
      : head(bits & 1),
        connection(bits & 2),
        http10(bits & 4),
        alternative(bits & 8),
        fold_fillers(bits & 16),
        filler_length(bits >> 5) {}

  // Whether the server keeps the connection after answering, by the client's version and
  // Connection field.
  bool KeepAlive() const { return http10 ? connection : !connection; }
  ConnectionField ConnectionFieldFor(bool keep_alive) const {
    if (http10) return keep_alive ? ConnectionField::kKeepAlive : ConnectionField::kNone;
    return keep_alive ? ConnectionField::kNone : ConnectionField::kClose;
  }
};

std::string_view Version(const Flags& flags) { return flags.http10 ? "HTTP/1.0" : "HTTP/1.1"; }

// Writes one request's bytes and notes where its parts end.
class RequestText {
 public:
  void RequestLine(std::string_view method, std::string_view target, std::string_view version) {
    text_.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
    line_end_ = text_.size();
  }
  void Field(std::string_view name, std::string_view value) {
    text_.append(name).append(": ").append(value).append("\r\n");
  }
  // A value over several lines; the parser joins the segments with one space.
  void FoldedField(std::string_view name, const std::vector<std::string>& segments) {
    text_.append(name).append(": ");
    for (std::size_t i = 0; i < segments.size(); ++i) {
      if (i > 0) text_.append(i % 2 ? "\r\n " : "\r\n\t");
      text_.append(segments[i]);
    }
    text_.append("\r\n");
  }
  // Filler fields that make the head long, many-fielded or folded without changing its meaning.
  // Filler fields that make the head long, many-fielded or folded; their values as the parser
  // reads them are kept for the echo.
  void Fillers(int count, const Flags& flags, std::string_view id) {
    for (int i = 0; i < count; ++i) {
      const std::string value =
          std::string(id) + "-" +
          std::string(static_cast<std::size_t>(flags.filler_length) * 48 + static_cast<std::size_t>(i), 'p');
      if (flags.fold_fillers) {
        FoldedField(PadName(static_cast<std::size_t>(i)), {value, "pad"});
        pads_.push_back(value + " pad");
      } else {
        Field(PadName(static_cast<std::size_t>(i)), value);
        pads_.push_back(value);
      }
    }
  }
  // The field just written may be refused once the parser has seen one byte past its line.
  void MarkFault() { fault_end_ = text_.size() + 1; }
  void EndHead() {
    text_.append("\r\n");
    head_end_ = text_.size();
  }
  void Body(std::string_view body) { text_.append(body); }
  void ChunkedBody(std::string_view body, std::size_t chunk) {
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      const std::string_view piece = body.substr(at, chunk);
      char size[20];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      text_.append(size).append(piece).append("\r\n");
    }
    text_.append("0\r\n\r\n");
  }

  const std::string& text() const { return text_; }
  std::size_t line_end() const { return line_end_; }
  std::size_t head_end() const { return head_end_; }
  std::size_t fault_end() const { return fault_end_; }
  std::vector<std::string_view> pads() const { return {pads_.begin(), pads_.end()}; }

 private:
  std::string text_;
  std::size_t line_end_ = 0;
  std::size_t head_end_ = 0;
  std::size_t fault_end_ = 0;
  std::vector<std::string> pads_;
};

// One request drawn by the input: its bytes, and what it must get, relative to its own start.
struct DrawnRequest {
  RequestText text;
  PlannedRequest plan;
  bool is_file = false;
  bool ends_stream = false;  // cut short: nothing can follow it
};

// A body that names its request.
std::string BodyOf(std::size_t size, std::string_view id) {
  std::string body(size, '.');
  body.replace(0, std::min(size, id.size()), id.substr(0, size));
  return body;
}

// The refusal every framing fault gets: its status, "Connection: close", and the end.
ExpectedAnswer Refusal(int status) {
  ExpectedAnswer answer;
  answer.status = status;
  answer.closes = true;
  answer.connection = ConnectionField::kClose;
  return answer;
}

// The request of shape `shape & 15` (with `shape >> 4` filler fields), flags and parameter; id
// names it ("<connection>.<sequence>").
DrawnRequest DrawRequest(const Deployment& deployment, std::uint8_t shape, std::uint8_t flag_bits,
                         std::uint8_t parameter, std::string_view id) {
  const Flags flags(flag_bits);
  const int fillers = shape >> 4;
  DrawnRequest drawn;
  RequestText& text = drawn.text;
  PlannedRequest& plan = drawn.plan;
  ExpectedAnswer& answer = plan.answer;
  std::string label;
  const bool keep_alive = flags.KeepAlive();
  // A request answered once it has all arrived, kept alive or not by its version and fields.
  const auto answered = [&](int status) {
    answer.status = status;
    answer.closes = !keep_alive;
    answer.connection = flags.ConnectionFieldFor(keep_alive);
  };
  const auto common_fields = [&](bool with_host) {
    if (with_host) text.Field("Host", "fuzz.test");
    text.Field("X-Id", id);
    if (flags.connection) text.Field("Connection", flags.http10 ? "keep-alive" : "close");
    text.Fillers(fillers, flags, id);
  };
  bool refused_at_head = false;
  std::size_t refused_from = 0;
  switch (shape & 15) {
    case 0:
    case 1: {  // the echo, its X-Id and X-Fold folded in shape 1
      const bool folded = (shape & 15) == 1;
      label = folded ? "folded echo" : "echo";
      const std::string_view method = flags.head ? "HEAD" : "GET";
      text.RequestLine(method, "/echo", Version(flags));
      text.Field("Host", "fuzz.test");
      std::string id_value(id);
      std::string fold_value;
      if (folded) {
        const std::size_t dot = id.find('.');
        text.FoldedField("X-Id", {std::string(id.substr(0, dot + 1)), std::string(id.substr(dot + 1))});
        id_value = std::string(id.substr(0, dot + 1)) + " " + std::string(id.substr(dot + 1));
        std::vector<std::string> segments;
        for (int i = 0; i < 2 + parameter % 4; ++i) segments.push_back("f" + std::to_string(i) + "-" + std::string(id));
        text.FoldedField("X-Fold", segments);
        for (const auto& segment : segments) fold_value += (fold_value.empty() ? "" : " ") + segment;
      } else {
        text.Field("X-Id", id);
      }
      if (flags.connection) text.Field("Connection", flags.http10 ? "keep-alive" : "close");
      text.Fillers(fillers, flags, id);
      text.EndHead();
      answered(200);
      answer.text = EchoBody(method, id_value, fold_value, text.pads());
      answer.head = flags.head;
      break;
    }
    case 2:
    case 3: {  // a static file, whole or one range of it
      const StaticFile& file = deployment.files()[parameter % deployment.files().size()];
      const bool ranged = (shape & 15) == 3;
      label = std::string(ranged ? "range of " : "") + file.path;
      text.RequestLine(flags.head ? "HEAD" : "GET", file.path, Version(flags));
      common_fields(true);
      answer.file = &file.bytes;
      answer.file_length = file.bytes.size();
      if (ranged) {
        const std::size_t size = file.bytes.size();
        const std::size_t first = (static_cast<std::size_t>(parameter) * 7919 + fillers * 131) % size;
        const std::size_t last = first + (static_cast<std::size_t>(flag_bits) * 104729) % (size - first);
        text.Field("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
        answer.file_first = first;
        answer.file_length = last - first + 1;
        answer.content_range =
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
      }
      text.EndHead();
      answered(ranged ? 206 : 200);
      answer.head = flags.head;
      drawn.is_file = true;
      break;
    }
    case 4:
    case 5: {  // a POST with a body, waiting for 100 Continue in shape 4
      const bool expect = (shape & 15) == 4;
      const bool chunked = flags.alternative;
      const std::string body = BodyOf(static_cast<std::size_t>(parameter) * 23, id);
      label = std::string(expect ? "expect-continue " : "post ") + (chunked ? "chunked" : "sized");
      text.RequestLine("POST", "/echo", Version(flags));
      common_fields(true);
      if (expect) text.Field("Expect", "100-continue");
      if (chunked) {
        text.Field("Transfer-Encoding", "chunked");
      } else {
        text.Field("Content-Length", std::to_string(body.size()));
      }
      text.EndHead();
      if (chunked) {
        text.ChunkedBody(body, 1 + parameter % 700);
      } else {
        text.Body(body);
      }
      if (chunked && flags.http10) {
        refused_at_head = true;  // HTTP/1.0 cannot frame a body by its coding
        answer = Refusal(400);
        break;
      }
      answered(200);
      answer.text = EchoBody("POST", id, "", text.pads());
      plan.expects_continue = expect && !flags.http10 && (chunked || !body.empty());
      break;
    }
    case 6:  // no Host: refused in HTTP/1.1, served in HTTP/1.0
      label = "no host";
      text.RequestLine("GET", "/echo", Version(flags));
      common_fields(false);
      text.EndHead();
      if (flags.http10) {
        answered(200);
        answer.text = EchoBody("GET", id, "", text.pads());
      } else {
        refused_at_head = true;
        answer = Refusal(400);
      }
      break;
    case 7:  // two Hosts
      label = "two hosts";
      text.RequestLine("GET", "/echo", Version(flags));
      common_fields(true);
      text.Field("Host", "other.test");
      text.EndHead();
      refused_at_head = true;
      answer = Refusal(400);
      break;
    case 8:  // a coding the server does not decode: 501 (400 in HTTP/1.0)
      label = flags.alternative ? "gzip, chunked" : "gzip";
      text.RequestLine("POST", "/echo", Version(flags));
      common_fields(true);
      text.Field("Transfer-Encoding", flags.alternative ? "gzip, chunked" : "gzip");
      text.EndHead();
      text.ChunkedBody(BodyOf(parameter, id), 64);
      refused_at_head = true;
      answer = Refusal(flags.http10 ? 400 : 501);
      break;
    case 9:  // chunked not the single final coding
      label = flags.alternative ? "chunked twice" : "chunked not last";
      text.RequestLine("POST", "/echo", Version(flags));
      common_fields(true);
      text.Field("Transfer-Encoding", flags.alternative ? "chunked, chunked" : "chunked, gzip");
      text.EndHead();
      text.ChunkedBody(BodyOf(parameter, id), 64);
      refused_at_head = true;
      answer = Refusal(400);
      break;
    case 10:  // Content-Length and Transfer-Encoding, in either order
      label = "length and coding";
      text.RequestLine("POST", "/echo", Version(flags));
      common_fields(true);
      if (flags.alternative) {
        text.Field("Transfer-Encoding", "chunked");
        text.Field("Content-Length", "5");
      } else {
        text.Field("Content-Length", "5");
        text.Field("Transfer-Encoding", "chunked");
      }
      text.MarkFault();
      text.EndHead();
      text.Body("5\r\nhello\r\n0\r\n\r\n");
      refused_at_head = true;
      refused_from = text.fault_end();
      answer = Refusal(400);
      break;
    case 11:  // nothing there
      label = "not found";
      text.RequestLine(flags.head ? "HEAD" : "GET", "/missing/" + std::string(id), Version(flags));
      common_fields(true);
      text.EndHead();
      answered(404);
      answer.head = flags.head;
      break;
    case 12:  // a method the server does not know
      label = "unknown method";
      text.RequestLine("BREW", "/echo", Version(flags));
      common_fields(true);
      text.EndHead();
      answered(405);
      break;
    case 13:  // a version that is not HTTP/1.x: refused once the request line is read
      label = "bad version";
      text.RequestLine("GET", "/echo", "HTTP/2.7");
      common_fields(true);
      text.EndHead();
      refused_at_head = true;
      refused_from = text.line_end() - 2;  // the version is judged as soon as its eight bytes are there
      answer = Refusal(400);
      break;
    case 14: {  // a request cut short: an echo head, or a POST (waiting for 100 Continue) cut in its body
      const bool post = flags.alternative;
      label = post ? "post cut short" : "head cut short";
      text.RequestLine(post ? "POST" : "GET", "/echo", Version(flags));
      common_fields(true);
      const std::string body = BodyOf(64 + parameter, id);
      if (post) {
        if (flags.head) text.Field("Expect", "100-continue");
        text.Field("Content-Length", std::to_string(body.size()));
      }
      text.EndHead();
      if (post) text.Body(body);
      plan.expects_continue = post && flags.head && !flags.http10;
      drawn.ends_stream = true;
      break;
    }
    default:  // 15: a body over the limit, refused once its length is read
      label = "body too large";
      text.RequestLine("POST", "/echo", Version(flags));
      common_fields(true);
      text.Field("Content-Length", std::to_string(kOverBodyLimit));
      text.EndHead();
      refused_at_head = true;
      answer = Refusal(413);
      break;
  }
  plan.label = std::string(id) + " " + label;
  plan.head_end = text.head_end();
  plan.complete_end = text.text().size();
  if (drawn.ends_stream) {
    // Cut anywhere from its first byte to one before its last.
    const std::size_t whole = text.text().size();
    plan.end = 1 + (static_cast<std::size_t>(parameter) * 257 + static_cast<std::size_t>(flag_bits)) % (whole - 1);
    plan.answer_from = plan.answer_by = kNever;
    if (plan.head_end > plan.end) plan.expects_continue = false;
    return drawn;
  }
  plan.end = text.text().size();
  if (refused_at_head) {
    plan.answer_from = refused_from != 0 ? refused_from : plan.head_end;
    plan.answer_by = plan.head_end;
  } else {
    plan.answer_from = plan.answer_by = plan.end;
  }
  return drawn;
}

// ---------------------------------------------------------------------------------------------
// The clients: the fuzzer's ends of the socket pairs.

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Descriptor() { Close(); }

  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Client {
  std::size_t index = 0;
  Descriptor fd;
  std::weak_ptr<web::Connection> connection;
  std::string stream;  // every request drawn for it, in order
  std::vector<PlannedRequest> requests;
  bool stream_ended = false;  // a request cut short came last
  std::size_t delivered = 0;
  bool sending = true;       // until the client stops sending or finds the server closed
  bool half_closed = false;  // the client closed its sending side
  bool closed = false;       // the client closed its end: what came later is unseen
  bool evicted = false;      // the server closed it to make room
  std::string received;
  bool ended = false;  // the server closed its side (end of stream, or a reset after it)
};

// Sends up to count more bytes of the client's stream without waiting; how many went.
std::size_t Deliver(Client& client, std::size_t count) {
  count = std::min(count, client.stream.size() - client.delivered);
  std::size_t moved = 0;
  while (client.sending && moved < count) {
    const ssize_t sent =
        send(client.fd.get(), client.stream.data() + client.delivered, count - moved, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      client.delivered += static_cast<std::size_t>(sent);
      moved += static_cast<std::size_t>(sent);
    } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      FUZZ_CHECK(sent < 0 && (errno == EPIPE || errno == ECONNRESET), "send failed: " + ErrnoText(errno));
      client.sending = false;  // the server has closed
    }
  }
  return moved;
}

// Reads up to limit bytes of answers without waiting (0: all there are), through buffer; how many
// came.
std::size_t Receive(Client& client, std::size_t limit, std::span<char> buffer) {
  if (client.closed || client.ended) return 0;
  std::size_t got = 0;
  while (limit == 0 || got < limit) {
    const std::size_t want = limit == 0 ? buffer.size() : std::min(buffer.size(), limit - got);
    const ssize_t count = recv(client.fd.get(), buffer.data(), want, MSG_DONTWAIT);
    if (count > 0) {
      client.received.append(buffer.data(), static_cast<std::size_t>(count));
      got += static_cast<std::size_t>(count);
    } else if (count == 0 || errno == ECONNRESET) {
      // A socket closed with bytes it had not read resets its peer, once what it sent was read.
      client.ended = true;
      break;
    } else {
      FUZZ_CHECK(errno == EAGAIN || errno == EWOULDBLOCK, "recv failed: " + ErrnoText(errno));
      break;
    }
  }
  return got;
}

// ---------------------------------------------------------------------------------------------
// The checks: what a client received, read against the model.

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsFieldValue(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

// What a broken property names: the connection and its request.
std::string About(const Client& client, const PlannedRequest& request) {
  return "connection " + std::to_string(client.index) + ", request " + request.label + ": ";
}

// The message is built only when the property is broken.
#define CHECK_ANSWER(client, holds, request, what) FUZZ_CHECK(holds, About(client, request) + (what))

// One answer's head as it came.
struct AnswerHead {
  int status = 0;
  std::size_t size = 0;  // of the head, blank line included
  std::vector<std::pair<std::string_view, std::string_view>> fields;

  std::size_t Count(std::string_view name) const {
    return static_cast<std::size_t>(std::ranges::count_if(fields, [&](const auto& field) {
      return field.first.size() == name.size() &&
             std::equal(name.begin(), name.end(), field.first.begin(),
                        [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    }));
  }
  std::optional<std::string_view> Find(std::string_view name) const {
    for (const auto& [field_name, value] : fields) {
      if (field_name.size() == name.size() &&
          std::equal(name.begin(), name.end(), field_name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return value;
      }
    }
    return std::nullopt;
  }
};

// Reads the answers of one client in order. A client whose end the fuzzer closed may see its
// bytes stop anywhere; an evicted one only between answers.
class AnswerReader {
 public:
  explicit AnswerReader(const Client& client) : client_(client), text_(client.received) {}

  bool AtEnd() const { return at_ == text_.size(); }
  std::string_view Rest() const { return text_.substr(at_); }

  // Whether the next answer is an interim one (1xx).
  bool NextIsInterim() const { return Rest().starts_with("HTTP/1.1 1"); }

  // The head of the next answer; none when it is cut short (which only a closed client may see).
  std::optional<AnswerHead> ReadHead(const PlannedRequest& request) {
    const std::string_view rest = Rest();
    const std::size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      CHECK_ANSWER(client_, client_.closed, request, "an answer's head never ends");
      CHECK_ANSWER(client_, std::string_view("HTTP/1.1 ").substr(0, rest.size()) == rest.substr(0, 9), request,
                   "an answer cut short does not start as one");
      at_ = text_.size();
      return std::nullopt;
    }
    AnswerHead head;
    head.size = end + 4;
    std::string_view lines = rest.substr(0, end + 2);
    const std::size_t line_end = lines.find("\r\n");
    const std::string_view status_line = lines.substr(0, line_end);
    lines.remove_prefix(line_end + 2);
    CHECK_ANSWER(client_,
                 status_line.size() >= 13 && status_line.starts_with("HTTP/1.1 ") && status_line[12] == ' ' &&
                     std::all_of(status_line.begin() + 9, status_line.begin() + 12,
                                 [](char c) { return c >= '0' && c <= '9'; }) &&
                     status_line[9] != '0' && IsFieldValue(status_line.substr(13)),
                 request, "malformed status line " + Shown(status_line));
    head.status = std::stoi(std::string(status_line.substr(9, 3)));
    while (!lines.empty()) {
      const std::size_t next = lines.find("\r\n");
      const std::string_view line = lines.substr(0, next);
      lines.remove_prefix(next + 2);
      const std::size_t colon = line.find(':');
      CHECK_ANSWER(client_,
                   colon != std::string_view::npos && colon > 0 &&
                       std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar) &&
                       line.substr(colon).starts_with(": ") && IsFieldValue(line.substr(colon + 2)),
                   request, "malformed header line " + Shown(line));
      head.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    at_ += head.size;
    return head;
  }

  // An interim 100 Continue, where the request asked for it.
  void ReadContinue(const PlannedRequest& request) {
    const auto head = ReadHead(request);
    if (!head) return;
    CHECK_ANSWER(client_, head->status == 100, request, "an interim answer other than 100 Continue");
    CHECK_ANSWER(client_, head->Count("Content-Length") == 0 && head->Count("Transfer-Encoding") == 0, request,
                 "100 Continue with a body");
  }

  // The final answer; false when it was cut short (a closed client).
  bool ReadAnswer(const PlannedRequest& request) {
    const ExpectedAnswer& expected = request.answer;
    const auto head = ReadHead(request);
    if (!head) return false;
    CHECK_ANSWER(client_, head->status == expected.status, request,
                 "status " + std::to_string(head->status) + " where " + std::to_string(expected.status) + " was due");
    CHECK_ANSWER(client_, head->Count("Date") == 1, request, "not one Date field");
    CHECK_ANSWER(client_, head->Count("Transfer-Encoding") == 0, request, "an answer with a coding");
    CHECK_ANSWER(client_, head->Count("Content-Length") == 1, request, "not one Content-Length field");
    const std::string_view length_text = *head->Find("Content-Length");
    CHECK_ANSWER(client_,
                 !length_text.empty() && length_text.size() < 10 &&
                     std::ranges::all_of(length_text, [](char c) { return c >= '0' && c <= '9'; }),
                 request, "Content-Length " + Shown(length_text));
    const std::size_t length = std::stoul(std::string(length_text));
    const std::optional<std::string_view> expected_body = expected.Body();
    if (expected_body) {
      CHECK_ANSWER(
          client_, length == expected_body->size(), request,
          "Content-Length " + std::to_string(length) + " for a body of " + std::to_string(expected_body->size()));
    }
    const auto connection = head->Find("Connection");
    CHECK_ANSWER(client_, head->Count("Connection") <= 1, request, "two Connection fields");
    switch (expected.connection) {
      case ConnectionField::kNone:
        CHECK_ANSWER(client_, !connection, request, "an unasked-for Connection field");
        break;
      case ConnectionField::kClose:
        CHECK_ANSWER(client_, connection == "close", request, "no Connection: close");
        break;
      case ConnectionField::kKeepAlive:
        CHECK_ANSWER(client_, connection == "keep-alive", request, "no Connection: keep-alive");
        break;
    }
    if (expected.content_range) {
      CHECK_ANSWER(client_, head->Find("Content-Range") == *expected.content_range, request,
                   "Content-Range is not the range's");
    }
    const std::size_t body_size = expected.head ? 0 : length;
    const std::string_view body = Rest().substr(0, body_size);
    if (expected_body && !expected.head) {
      CHECK_ANSWER(client_, body == expected_body->substr(0, body.size()), request,
                   "the body is not the request's: " + Shown(body.substr(0, 120)) + " where " +
                       Shown(expected_body->substr(0, 120)) + " was due");
    }
    at_ += body.size();
    if (body.size() < body_size) {
      CHECK_ANSWER(client_, client_.closed, request, "an answer's body is cut short");
      return false;
    }
    return true;
  }

 private:
  const Client& client_;
  std::string_view text_;
  std::size_t at_ = 0;
};

enum class Moment {
  kQuiet,  // every connection has done all it can with what has arrived, and every answer was read
  kEnd,    // besides, every client has closed its sending side
};

// What a client has received must be the model's answers to what has arrived of its stream.
void CheckClient(const Client& client, Moment moment) {
  const std::size_t arrived = client.delivered;
  // An evicted client's answers may stop between any two; a closed one's anywhere.
  const bool may_stop = client.closed || client.evicted;
  AnswerReader reader(client);
  bool closing_answer = false;
  for (const PlannedRequest& request : client.requests) {
    if (request.expects_continue && arrived >= request.head_end) {
      if (reader.NextIsInterim()) {
        reader.ReadContinue(request);
      } else {
        // The body has not all arrived: the client waits for 100 Continue, which must have come.
        CHECK_ANSWER(client, may_stop || arrived >= request.complete_end, request,
                     "no 100 Continue for a client that waits for it");
      }
    }
    if (arrived < request.answer_from) break;
    if (reader.AtEnd()) {
      CHECK_ANSWER(client, may_stop || arrived < request.answer_by, request, "no answer");
      break;
    }
    if (!reader.ReadAnswer(request)) return;  // cut short where the client closed
    if (request.answer.closes) {
      closing_answer = true;
      break;
    }
  }
  const PlannedRequest whole{.label = "(after the last)"};
  CHECK_ANSWER(client, reader.AtEnd(), whole, "bytes no request asked for: " + Shown(reader.Rest().substr(0, 200)));
  if (client.closed) return;
  if (closing_answer || moment == Moment::kEnd) {
    CHECK_ANSWER(client, client.ended, whole, "the connection is still open after its last answer");
  } else if (!client.evicted && !client.half_closed) {
    CHECK_ANSWER(client, !client.ended, whole, "the server closed a connection it should keep");
  }
}

// ---------------------------------------------------------------------------------------------
// One input: the script, played on fresh connections.

// The bytes of the input, taken one at a time; a missing byte reads as zero.
class Script {
 public:
  explicit Script(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool AtEnd() const { return at_ >= bytes_.size(); }
  std::uint8_t Next() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// How many bytes a send step moves: 0 means all there are, small values themselves, large ones
// in steps of 256.
std::size_t SendSize(std::uint8_t code) {
  if (code == 0) return std::numeric_limits<std::size_t>::max();
  if (code <= 192) return code;
  return static_cast<std::size_t>(code - 192) * 256;
}

enum Step : std::uint8_t {
  kAddRequest,  // three more bytes: shape, flags, parameter
  kSend,        // one more byte: how many (SendSize)
  kSendToEdge,  // one more byte: up to the end of the next request's head (odd) or of the request,
                // moved by (byte >> 1) % 8 - 4 bytes
  kRead,        // one more byte: how many, in steps of 96 (0: all there are)
  kPoll,        // run the connections until none can go on
  kPollOne,     // run one step of one connection
  kHalfClose,   // the client closes its sending side
  kClose,       // the client closes its end
  kEvict,       // the server closes the connection that has waited longest for its client
  kQuiesce,     // read and run until nothing moves, then check every client
  kStepCount,
};

class Session {
 public:
  Session(const Deployment& deployment, std::uint8_t setup)
      : deployment_(deployment), clients_(1 + setup % kMostConnections) {
    const int server_buffer = kServerSendBuffers[(setup / kMostConnections) % std::size(kServerSendBuffers)];
    for (std::size_t i = 0; i < clients_.size(); ++i) Open(clients_[i], i, server_buffer);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Play(Script& script) {
    for (std::size_t step = 0; step < kMostSteps && !script.AtEnd(); ++step) {
      const std::uint8_t selector = script.Next();
      Client& client = clients_[(selector / kStepCount) % clients_.size()];
      switch (static_cast<Step>(selector % kStepCount)) {
        case kAddRequest: {
          const std::uint8_t shape = script.Next();
          const std::uint8_t flags = script.Next();
          AddRequest(client, shape, flags, script.Next());
          break;
        }
        case kSend: Deliver(client, SendSize(script.Next())); break;
        case kSendToEdge: SendToEdge(client, script.Next()); break;
        case kRead: Receive(client, static_cast<std::size_t>(script.Next()) * 96, read_buffer_); break;
        case kPoll: Settle(); break;
        case kPollOne:
          if (context_.stopped()) context_.restart();
          context_.poll_one();
          break;
        case kHalfClose: HalfClose(client); break;
        case kClose:
          client.fd.Close();
          client.closed = true;
          client.sending = false;
          break;
        case kEvict: Evict(); break;
        case kQuiesce:
          Quiesce();
          CheckAll(Moment::kQuiet);
          break;
        default: break;
      }
    }
  }

  // Lets the clients finish: checks what has come, sends the rest of every stream, checks again,
  // closes every sending side, reads until every connection has ended, and checks it all.
  void Finish() {
    Quiesce();
    CheckAll(Moment::kQuiet);
    for (int round = 0;; ++round) {
      FUZZ_CHECK(round < kMostDrainRounds, "the clients' streams never get through");
      std::size_t moved = 0;
      for (Client& client : clients_) moved += Deliver(client, std::numeric_limits<std::size_t>::max());
      moved += Settle();
      for (Client& client : clients_) moved += Receive(client, 0, read_buffer_);
      if (moved == 0) break;
    }
    for (const Client& client : clients_) {
      FUZZ_CHECK(!client.sending || client.delivered == client.stream.size(),
                 "connection " + std::to_string(client.index) + " stopped reading its requests");
    }
    CheckAll(Moment::kQuiet);
    for (Client& client : clients_) HalfClose(client);
    Quiesce();
    CheckAll(Moment::kEnd);
    for (const Client& client : clients_) {
      FUZZ_CHECK(client.connection.expired(),
                 "connection " + std::to_string(client.index) + " lives on after its client has gone");
    }
  }

 private:
  void Open(Client& client, std::size_t index, int server_buffer) {
    client.index = index;
    int ends[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair failed: " + ErrnoText(errno));
    Descriptor server_end(ends[0]);
    client.fd = Descriptor(ends[1]);
    FUZZ_CHECK(setsockopt(server_end.get(), SOL_SOCKET, SO_SNDBUF, &server_buffer, sizeof server_buffer) == 0,
               "SO_SNDBUF failed: " + ErrnoText(errno));
    FUZZ_CHECK(setsockopt(client.fd.get(), SOL_SOCKET, SO_SNDBUF, &kClientSendBuffer, sizeof kClientSendBuffer) == 0,
               "SO_SNDBUF failed: " + ErrnoText(errno));
    // Asio's stream socket works on any connected stream descriptor; only TCP's own options fail.
    web::Socket socket(context_);
    boost::system::error_code error;
    socket.assign(asio::ip::tcp::v4(), server_end.get(), error);
    FUZZ_CHECK(!error, "assign failed: " + error.message());
    server_end.Release();  // the socket owns it now
    auto connection =
        std::make_shared<web::Connection>(std::move(socket), deployment_.site(), connections_, descriptors_);
    client.connection = connection;
    asio::post(context_, [connection] { connection->Start(); });  // as the server starts one
  }

  void AddRequest(Client& client, std::uint8_t shape, std::uint8_t flags, std::uint8_t parameter) {
    if (client.stream_ended || requests_ >= kMostRequests) return;
    const bool is_file = (shape & 15) == 2 || (shape & 15) == 3;
    if (is_file && file_requests_ >= kMostFileRequests) return;
    const std::string id = std::to_string(client.index) + "." + std::to_string(client.requests.size());
    DrawnRequest drawn = DrawRequest(deployment_, shape, flags, parameter, id);
    std::string_view bytes = drawn.text.text();
    PlannedRequest plan = std::move(drawn.plan);
    bytes = bytes.substr(0, plan.end);
    if (client.stream.size() + bytes.size() > kMostStreamBytes) return;
    const std::size_t begin = client.stream.size();
    plan.begin = begin;
    plan.head_end += begin;
    plan.end += begin;
    plan.complete_end += begin;
    if (plan.answer_from != kNever) plan.answer_from += begin;
    if (plan.answer_by != kNever) plan.answer_by += begin;
    client.stream.append(bytes);
    client.requests.push_back(std::move(plan));
    client.stream_ended = drawn.ends_stream;
    ++requests_;
    file_requests_ += is_file ? 1 : 0;
  }

  static void HalfClose(Client& client) {
    if (client.closed || client.half_closed) return;
    shutdown(client.fd.get(), SHUT_WR);
    client.half_closed = true;
    client.sending = false;
  }

  void SendToEdge(Client& client, std::uint8_t code) {
    const auto next = std::ranges::find_if(
        client.requests, [&](const PlannedRequest& request) { return request.end > client.delivered; });
    if (next == client.requests.end()) return;
    const std::size_t edge = std::min(code & 1 ? next->head_end : next->end, next->end);
    const std::ptrdiff_t target = static_cast<std::ptrdiff_t>(edge) + ((code >> 1) % 8) - 4;
    if (target <= static_cast<std::ptrdiff_t>(client.delivered)) return;
    Deliver(client, static_cast<std::size_t>(target) - client.delivered);
  }

  void Evict() {
    const auto found = connections_.LongestWaiting();
    if (!found) return;
    for (Client& client : clients_) {
      if (client.connection.lock() == found->connection) client.evicted = true;
    }
    const std::size_t held = descriptors_.Held();
    found->connection->EvictIfWaitingSince(found->waiting_since);  // on its own thread: this one
    // At once, not when the last handler lets go: the accept loop, told that room was made, counts
    // on it.
    FUZZ_CHECK(descriptors_.Held() == held - 1, "an evicted connection still holds its descriptor");
  }

  // Runs every handler that is ready, and those they make ready, until none is; how many ran.
  std::size_t Settle() {
    std::size_t ran = 0;
    for (int round = 0; round < kMostPollRounds; ++round) {
      if (context_.stopped()) context_.restart();
      const std::size_t now = context_.poll();
      if (now == 0) return ran;
      ran += now;
    }
    FUZZ_CHECK(false, "the connections never settle");
  }

  // Reads every client and runs every connection until nothing moves.
  void Quiesce() {
    for (int round = 0;; ++round) {
      FUZZ_CHECK(round < kMostDrainRounds, "the connections never go quiet");
      std::size_t moved = Settle();
      for (Client& client : clients_) moved += Receive(client, 0, read_buffer_);
      if (moved == 0) return;
    }
  }

  // Checks every client, and that the connections hold a descriptor for each socket the server
  // still has open and none for a file: no answer is being written when all is quiet.
  void CheckAll(Moment moment) const {
    for (const Client& client : clients_) CheckClient(client, moment);
    const auto open =
        std::ranges::count_if(clients_, [](const Client& client) { return !client.ended && !client.closed; });
    FUZZ_CHECK(descriptors_.Held() == static_cast<std::size_t>(open),
               "the connections hold " + std::to_string(descriptors_.Held()) + " descriptors for " +
                   std::to_string(open) + " open sockets");
  }

  const Deployment& deployment_;
  // The registry and the budget outlive the io_context, whose handlers hold the connections.
  web::Connections connections_;
  web::DescriptorBudget descriptors_;  // without a limit: only its count is checked
  asio::io_context context_{1};
  std::vector<Client> clients_;
  std::size_t requests_ = 0;
  std::size_t file_requests_ = 0;
  std::vector<char> read_buffer_ = std::vector<char>(64 * 1024);
};

}  // namespace

#pragma clang attribute pop

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Deployment deployment;
  if (size == 0) return 0;
  Script script(std::span(data, size));
  Session session(deployment, script.Next());
  session.Play(script);
  session.Finish();
  return 0;
}
