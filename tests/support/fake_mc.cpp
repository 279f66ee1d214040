#include "support/fake_mc.h"

#include <zlib.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

namespace brindle::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Handler = std::function<Reply(const RecordedRequest&)>;

struct FakeMc::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  unsigned short port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable request_arrived;
  // Shared so that a handler with its own state keeps it from call to call.
  std::shared_ptr<Handler> handler;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
};

namespace {

std::string Gzip(std::string_view data) {
  z_stream stream{};
  // 16 added to the window bits writes the gzip wrapper.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string output(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  const int status = deflate(&stream, Z_FINISH);
  output.resize(stream.total_out);
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return output;
}

// One accepted connection: reads requests one after another and answers each from the handler.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, FakeMc::State& state)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), state_(state) {}

  void Read() {
    parser_.emplace();
    parser_->body_limit(256u << 20);
    http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) self->OnRequest();
    });
  }

 private:
  void OnRequest() {
    const http::request<http::string_body>& request = parser_->get();
    RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()), {}, request.body(),
                             std::chrono::system_clock::now()};
    for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
    keep_alive_ = request.keep_alive();
    version_ = request.version();

    std::shared_ptr<Handler> handler;
    {
      std::lock_guard lock(state_.mutex);
      state_.requests.push_back(recorded);
      handler = state_.handler;
    }
    state_.request_arrived.notify_all();
    Reply reply = handler ? (*handler)(recorded) : Reply{.status = 404};

    if (reply.silent) return Discard();
    if (reply.delay.count() > 0) {
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = shared_from_this(), reply = std::move(reply)](beast::error_code error) mutable {
        if (!error) self->Answer(std::move(reply));
      });
      return;
    }
    Answer(std::move(reply));
  }

  // Keeps the connection open, reading and dropping whatever comes, until the peer goes away.
  void Discard() {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) self->Discard();
    });
  }

  void Answer(Reply reply) {
    if (reply.gzip) {
      reply.body = Gzip(reply.body);
      reply.headers.emplace_back("Content-Encoding", "gzip");
    }
    if (reply.reset_mid_body) return ResetMidBody(reply);
    if (reply.stream) return StartStream(reply);
    response_ = {};
    response_.result(static_cast<unsigned>(reply.status));
    response_.version(version_);
    for (const auto& [name, value] : reply.headers) response_.insert(name, value);
    response_.body() = std::move(reply.body);
    response_.keep_alive(keep_alive_);
    response_.prepare_payload();
    http::async_write(socket_, response_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      if (self->keep_alive_) return self->Read();
      beast::error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  void ResetMidBody(const Reply& reply) {
    raw_ = Head(reply, "Content-Length: " + std::to_string(reply.body.size())) +
           reply.body.substr(0, reply.body.size() / 2);
    asio::async_write(socket_, asio::buffer(raw_), [self = shared_from_this()](beast::error_code, std::size_t) {
      // The pause lets the client take in the head first; a reset that overtakes it would make the
      // failure a send failure instead of the read failure this reply stands for.
      self->timer_.expires_after(std::chrono::milliseconds(300));
      self->timer_.async_wait([self](beast::error_code) {
        // Closing with a zero linger time sends a reset instead of an orderly end.
        beast::error_code ignored;
        self->socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        self->socket_.close(ignored);
      });
    });
  }

  // Writes the head, then the same piece over and over; every piece of an endless stream is one chunk.
  void StartStream(const Reply& reply) {
    stream_ = *reply.stream;
    const std::string filler(stream_.size, 'x');
    if (stream_.count == 0) {
      std::array<char, 16> hex{};
      const auto end = std::to_chars(hex.data(), hex.data() + hex.size(), filler.size(), 16).ptr;
      piece_ = std::string(hex.data(), end) + "\r\n" + filler + "\r\n";
      raw_ = Head(reply, "Transfer-Encoding: chunked");
    } else {
      piece_ = filler;
      raw_ = Head(reply, "Content-Length: " + std::to_string(stream_.size * stream_.count));
    }
    asio::async_write(socket_, asio::buffer(raw_), [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) self->WritePiece(0);
    });
  }

  // Stops when the client goes away; after the last piece of a finite stream, reads the next request.
  void WritePiece(std::uint64_t sent) {
    if (stream_.count != 0 && sent == stream_.count) return Read();
    asio::async_write(socket_, asio::buffer(piece_), [self = shared_from_this(), sent](beast::error_code error, std::size_t) {
      if (error) return;
      if (self->stream_.pace.count() == 0) return self->WritePiece(sent + 1);
      self->timer_.expires_after(self->stream_.pace);
      self->timer_.async_wait([self, sent](beast::error_code wait_error) {
        if (!wait_error) self->WritePiece(sent + 1);
      });
    });
  }

  static std::string Head(const Reply& reply, std::string_view framing) {
    const auto status = static_cast<http::status>(reply.status);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(http::obsolete_reason(status)) +
                       "\r\n" + std::string(framing) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    return head + "\r\n";
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  FakeMc::State& state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::string raw_;
  Stream stream_;
  std::string piece_;
  std::array<char, 4096> scratch_{};
  bool keep_alive_ = true;
  unsigned version_ = 11;
};

void Accept(FakeMc::State& state) {
  state.acceptor.async_accept([&state](beast::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      {
        std::lock_guard lock(state.mutex);
        ++state.connections;
      }
      std::make_shared<Session>(std::move(socket), state)->Read();
    }
    Accept(state);
  });
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (beast::iequals(field, beast::string_view(name.data(), name.size()))) return value;
  }
  return {};
}

FakeMc::FakeMc(unsigned short port) : state_(std::make_unique<State>()) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(asio::socket_base::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  Accept(*state_);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

FakeMc::~FakeMc() {
  state_->io.stop();
  state_->thread.join();
  // Destroying the io_context (with the state) destroys the pending handlers, which own the
  // sessions, so every connection closes here.
}

unsigned short FakeMc::port() const { return state_->port; }

std::string FakeMc::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(state_->port) + "/"; }

void FakeMc::Handle(std::function<Reply(const RecordedRequest&)> handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(shared);
}

void FakeMc::ReplyAlways(Reply reply) {
  Handle([reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeMc::ReplySequence(std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("ReplySequence needs at least one reply");
  Handle([replies = std::move(replies), next = std::size_t{0}](const RecordedRequest&) mutable {
    const Reply& reply = replies[std::min(next, replies.size() - 1)];
    ++next;
    return reply;
  });
}

std::vector<RecordedRequest> FakeMc::Requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool FakeMc::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->request_arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t FakeMc::Connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

Reply FakeMc::Redirect(int status, std::string location) {
  return Reply{.status = status, .headers = {{"Location", std::move(location)}}};
}

Reply FakeMc::AclReply(std::string key, long long expire) {
  const nlohmann::ordered_json body = {
      {"code", 200}, {"msg", ""}, {"data", {{"acl_key", std::move(key)}, {"expire", expire}}}};
  return Reply{.body = body.dump(), .headers = {{"Content-Type", "application/json"}}};
}

Reply FakeMc::GzipBomb(std::uint64_t mebibytes) {
  // Gzip members one after another make one body that inflates to all of them.
  const std::string member = Gzip(std::string(1u << 20, '\0'));
  std::string body;
  body.reserve(member.size() * mebibytes);
  for (std::uint64_t i = 0; i < mebibytes; ++i) body += member;
  return Reply{.body = std::move(body), .headers = {{"Content-Encoding", "gzip"}}};
}

}  // namespace brindle::test
