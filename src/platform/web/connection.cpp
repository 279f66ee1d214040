// The only translation unit that sees Beast: a connection's parsing and answering.
#include "platform/web/connection.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/web/answer_buffer.h"
#include "platform/web/error_page.h"
#include "platform/web/http_date.h"
#include "platform/web/message_framing.h"
#include "platform/web/reply.h"
#include "platform/web/request_head.h"
#include "platform/web/site.h"

namespace brindle::platform::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
// Not "http": that name is the platform's HTTP client, which other files of this folder use.
namespace beast_http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string_view View(beast::string_view text) { return {text.data(), text.size()}; }

// The Date header changes once a second; each I/O thread keeps its own copy.
std::string_view CurrentDate() {
  thread_local std::chrono::sys_seconds cached_second{};
  thread_local std::string cached_text;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (now != cached_second || cached_text.empty()) {
    cached_second = now;
    cached_text = FormatHttpDate(now);
  }
  return cached_text;
}

// The status a malformed request is answered with before the connection closes; 0 when the
// connection simply ends (the client vanished or stopped half-way).
int StatusForReadError(const error_code& error) {
  if (error == beast_http::error::header_limit) return 431;
  if (error == beast_http::error::body_limit) return 413;
  if (error.category() == beast_http::make_error_code(beast_http::error::bad_method).category() &&
      error != beast_http::error::partial_message && error != beast_http::error::end_of_stream) {
    return 400;
  }
  return 0;
}

Connections::Stamp SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

// Beast's parser with the request kept in a RequestHead of its own, and the framing rules applied
// once the header is whole; the body, which no action reads, is counted against the body limit
// and dropped. One parser reads one request and goes with its head once the answer is made.
class Connection::Parser final : public beast_http::basic_parser<true> {
 public:
  Parser() {
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
    eager(true);  // parse the body in the same pass as the header, as http::async_read does
  }

  RequestHead& head() { return head_; }
  // The status the framing rules refuse the request with, once the header has been read.
  std::optional<int> refusal() const { return refusal_; }

  // Whether the client waits for "100 Continue" now: its header asked for it and the body has
  // not all arrived. True once only.
  bool ContinueDue() {
    if (continue_sent_ || !framing_ || !framing_->ExpectsContinue() || !is_header_done() || is_done()) return false;
    continue_sent_ = true;
    return true;
  }

 private:
  void on_request_impl(beast_http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    head_.Start(View(method), View(target), version);
    framing_.emplace(version, View(target));
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(beast_http::field, beast::string_view name, beast::string_view value, error_code&) override {
    head_.AddField(View(name), View(value));
    framing_->AddField(View(name), View(value));
  }
  void on_header_impl(error_code& error) override {
    refusal_ = framing_->Refusal();
    // Beast frames the body by the last coding alone; a message it frames otherwise than the
    // rules do would leave a body to be read as the next request.
    if (!refusal_ && framing_->Chunked() != chunked()) refusal_ = 400;
    if (refusal_) error = beast_http::error::bad_transfer_encoding;  // stops the parser; refusal_ says how to answer
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  RequestHead head_;
  std::optional<MessageFraming> framing_;
  std::optional<int> refusal_;
  bool continue_sent_ = false;
};

// The part of an answer still to be written once the call that began it has returned: what the
// socket did not take at once, or a file, read a chunk at a time as the socket takes it.
struct Connection::Outgoing {
  std::string out;
  Reply reply;  // a file reply, whose pieces are still being read
  DescriptorBudget::Hold file_hold;  // the file's descriptor, given back after the file closes
  std::ifstream file;
  std::size_t next_piece = 0;
  std::uint64_t piece_done = 0;
  AfterWrite after = AfterWrite::kServeNext;

  bool MoreToRead() const { return reply.IsFile() && next_piece < reply.pieces.size(); }

  // Appends up to one chunk of the remaining pieces to out; false when the file comes up short
  // (it shrank since its size was announced), which leaves nothing to do but close.
  bool FillFromFile() {
    while (next_piece < reply.pieces.size() && out.size() < kWriteChunk) {
      const BodyPiece& piece = reply.pieces[next_piece];
      if (!piece.span) {
        out.append(piece.text);
        ++next_piece;
        continue;
      }
      const std::uint64_t wanted = std::min<std::uint64_t>(piece.span->length - piece_done, kWriteChunk - out.size());
      const std::size_t old_size = out.size();
      out.resize(old_size + wanted);
      file.seekg(static_cast<std::streamoff>(piece.span->offset + piece_done));
      file.read(out.data() + old_size, static_cast<std::streamsize>(wanted));
      if (static_cast<std::uint64_t>(file.gcount()) != wanted) return false;
      piece_done += wanted;
      if (piece_done == piece.span->length) {
        ++next_piece;
        piece_done = 0;
      }
    }
    return true;
  }
};

Connection::Connection(Socket socket, const Site& site, Connections& connections, DescriptorBudget& budget)
    : socket_hold_(budget.Take()),
      socket_(std::move(socket)),
      site_(site),
      connections_(connections),
      budget_(budget) {}

Connection::~Connection() { connections_.Remove(*this); }

void Connection::Start() {
  connections_.Add(*this);
  error_code ignored;
  socket_.non_blocking(true, ignored);  // an answer is offered to the socket before waiting on it
  ServeBuffered();
}

void Connection::EvictIfWaitingSince(Connections::Stamp stamp) {
  if (!StillWaitingSince(stamp)) return;
  MarkBusy();
  Close();
}

// Answers the whole requests already buffered (a client may pipeline them), then waits for more.
void Connection::ServeBuffered() {
  while (true) {
    if (!parser_) parser_ = std::make_unique<Parser>();
    const error_code error = ParseBuffered();
    if (error == beast_http::error::need_more) {
      if (parser_->ContinueDue()) return SendContinue();
      return DoReceive();
    }
    if (error) return RefuseRequest(error);
    if (!Answer()) return;  // the answer is still being written, or the connection closed
  }
}

// Feeds the buffered bytes to the parser, as Beast's http::async_read does, without its composed
// operations on every request. need_more until a whole request has arrived.
error_code Connection::ParseBuffered() {
  while (buffer_.Size() > 0) {
    error_code error;
    const std::string_view data = buffer_.Data();
    parser_->head().SetSource(data);
    const std::size_t used = parser_->put(asio::const_buffer(data.data(), data.size()), error);
    buffer_.Consume(used);
    if (error == beast_http::error::need_more) break;
    if (error || parser_->is_done()) return error;
    if (used == 0) break;
  }
  return beast_http::error::need_more;
}

// Waits for more bytes of the request, or for the next request.
void Connection::DoReceive() {
  if (!parser_->got_some()) {
    // Between requests: a waiting connection keeps no parser and no buffer of its own.
    parser_.reset();
    buffer_.ReleaseIfEmpty();
  } else {
    parser_->head().Keep();  // the bytes the head was parsed from move with the next read
  }
  const std::span<char> room = buffer_.Prepare();
  if (room.empty()) return RefuseRequest(beast_http::error::buffer_overflow);
  socket_.async_read_some(
      asio::buffer(room.data(), room.size()),
      [self = shared_from_this()](error_code error, std::size_t received) { self->OnReceive(error, received); });
  MarkWaiting(SteadyNow());
}

// Bytes arrived, or the client closed its side or vanished.
void Connection::OnReceive(error_code error, std::size_t received) {
  MarkBusy();
  if (!socket_.is_open()) return;  // evicted: the socket is closed already
  buffer_.Commit(received);
  if (error == asio::error::eof) {
    if (!parser_) return Close();
    error = {};
    parser_->put_eof(error);  // a request cut short ends as partial_message
    return RefuseRequest(error ? error : beast_http::error::partial_message);
  }
  if (error) return Close();
  ServeBuffered();
}

// A malformed request is answered with its status before the connection closes; a connection
// that simply ends is closed.
void Connection::RefuseRequest(const error_code& error) {
  const std::optional<int> refusal = parser_ ? parser_->refusal() : std::nullopt;
  const int status = refusal ? *refusal : StatusForReadError(error);
  parser_.reset();
  if (status == 0) return Close();
  keep_alive_ = false;
  Send(ErrorReply(status), /*head=*/false, /*client_default=*/true);
}

// Serves the request just parsed; true when its answer has left whole and the connection goes on.
bool Connection::Answer() {
  RequestHead& head = parser_->head();
  const Request view{.method = head.Method(),
                     .target = head.Target(),
                     .header = [&head](std::string_view name) { return head.Header(name); },
                     .endpoints = [this] { return ConnectionEnds(); }};
  Reply reply = site_.Serve(view);
  keep_alive_ = parser_->keep_alive() && !reply.close;
  const bool client_default = head.Version() >= 11;
  const bool is_head = head.IsHead();
  parser_.reset();  // the head goes with it: the answer is made, and nothing may point into it now
  return Send(std::move(reply), is_head, client_default);
}

Endpoints Connection::ConnectionEnds() const {
  Endpoints ends;
  error_code error;
  const auto peer = socket_.remote_endpoint(error);
  if (!error) {
    const asio::ip::address address = peer.address();
    ends.peer = address.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes()
                                : address.to_v6().to_bytes();
  }
  const auto local = socket_.local_endpoint(error);
  if (!error) ends.local_port = local.port();
  return ends;
}

// Sends an answer; true when it has left whole and the connection stays open.
bool Connection::Send(Reply&& reply, bool head, bool client_default) {
  const bool with_body = !head && StatusHasBody(reply.status);
  if (reply.IsFile() && with_body) return SendFile(std::move(reply), client_default);
  AnswerBuffer& buffer = ThreadAnswerBuffer();
  std::string& out = buffer.Begin();
  AppendHead(out, reply, CurrentDate(), keep_alive_, client_default);
  if (with_body) out.append(reply.body);
  const bool whole = SendNow(out, AfterWrite::kServeNext);
  buffer.End();
  return whole;
}

bool Connection::SendFile(Reply&& reply, bool client_default) {
  auto outgoing = std::make_unique<Outgoing>();
  outgoing->file.open(reply.file, std::ios::binary);
  if (!outgoing->file.is_open()) return Send(ErrorReply(403), /*head=*/false, client_default);
  outgoing->file_hold = budget_.Take();
  outgoing->reply = std::move(reply);
  AppendHead(outgoing->out, outgoing->reply, CurrentDate(), keep_alive_, client_default);
  if (!outgoing->FillFromFile()) {
    Close();
    return false;
  }
  outgoing_ = std::move(outgoing);
  DoWrite();
  return false;
}

// Tells a client that waits before sending its body to go on, then reads the body.
void Connection::SendContinue() {
  if (SendNow(kContinue, AfterWrite::kReadBody)) DoReceive();
}

// Offers the bytes to the socket; what it does not take at once is written asynchronously, and
// then comes what after says. True when the socket took them whole and what comes next is the
// caller's to do.
bool Connection::SendNow(std::string_view out, AfterWrite after) {
  error_code error;
  const std::size_t sent = socket_.write_some(asio::buffer(out.data(), out.size()), error);
  if (error && error != asio::error::would_block && error != asio::error::try_again) {
    Close();
    return false;
  }
  if (sent == out.size()) return after == AfterWrite::kReadBody || Sent();
  outgoing_ = std::make_unique<Outgoing>();
  outgoing_->out.assign(out.substr(sent));
  outgoing_->after = after;
  DoWrite();
  return false;
}

void Connection::DoWrite() {
  asio::async_write(socket_, asio::buffer(outgoing_->out),
                    [self = shared_from_this()](error_code error, std::size_t) { self->OnWrite(error); });
}

// A part of what is being written has left; send the rest, then go on or close.
void Connection::OnWrite(const error_code& error) {
  if (error) return Close();
  if (outgoing_->MoreToRead()) {
    outgoing_->out.clear();
    if (!outgoing_->FillFromFile()) return Close();
    return DoWrite();
  }
  const AfterWrite after = outgoing_->after;
  outgoing_.reset();
  if (after == AfterWrite::kReadBody) return DoReceive();
  if (Sent()) ServeBuffered();
}

// The answer has left whole: the connection closes unless it is kept alive.
bool Connection::Sent() {
  if (keep_alive_) return true;
  Close();
  return false;
}

void Connection::Close() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
  // Now, not when the last handler lets go of the connection: the accept loop, told that room
  // was made, must find the descriptor counted free.
  socket_hold_.GiveBack();
}

}  // namespace brindle::platform::web
