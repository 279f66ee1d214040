// The only translation unit that sees Asio and Beast: connections, parsing and the accept loop.
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++23

#include "platform/web/server.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/log/fault.h"
#include "platform/log/logger.h"
#include "platform/sys/network/network.h"
#include "platform/sys/process/process.h"
#include "platform/web/error_page.h"
#include "platform/web/http_date.h"
#include "platform/web/idle_connections.h"
#include "platform/web/reply.h"
#include "platform/web/request_head.h"
#include "platform/web/site.h"

namespace brindle::platform::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;
// Sockets bound to the io_context's own executor: no type-erased executor and no strand on every
// step. A connection has one step pending at a time, so its handlers never run concurrently.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 1024 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kIdleBufferCapacity = 16 * 1024;
constexpr auto kFirstAcceptRetry = std::chrono::milliseconds(5);
constexpr auto kLastAcceptRetry = std::chrono::milliseconds(1000);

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
  if (error == http::error::header_limit) return 431;
  if (error == http::error::body_limit) return 413;
  if (error.category() == http::make_error_code(http::error::bad_method).category() &&
      error != http::error::partial_message && error != http::error::end_of_stream) {
    return 400;
  }
  return 0;
}

// The accept errors that mean the process (or the system) has no descriptor left for the new
// connection; ENOBUFS is how Winsock says it.
bool OutOfDescriptors(const error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == boost::system::errc::too_many_files_open_in_system;
}

// Beast's parser with the request kept in a RequestHead; the body, which no action reads, is
// counted against the body limit and dropped.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(RequestHead& head) : head_(head) {
    header_limit(kHeaderLimit);
    body_limit(kBodyLimit);
    eager(true);  // parse the body in the same pass as the header, as http::async_read does
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int version,
                       error_code&) override {
    head_.Start(View(method), View(target), version);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
    head_.AddField(View(name), View(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  RequestHead& head_;
};

class Connection;
using Connections = IdleConnections<Connection>;

// One client connection: read a request, answer it, and read the next while the connection is
// kept alive. Only one step is ever pending, so the steps need no further locking; while a read
// is pending the server may evict the connection (see IdleConnections), which the read's handler
// learns before it touches the socket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, const Site& site, Connections& connections)
      : socket_(std::move(socket)), site_(site), connections_(connections) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (handle_) connections_.Remove(*handle_);
  }

  void Start() {
    handle_ = connections_.Add(weak_from_this());
    DoRead();
  }

  // Closes a connection the server took out of the idle ones to make room for a new one.
  void Evict() { Close(); }

 private:
  // Starts the next request: it may already be buffered (pipelining), or more must be read.
  void DoRead() {
    parser_.emplace(head_);
    ParseBuffered();
  }

  // Feeds the buffered bytes to the parser, as Beast's http::async_read does, without its
  // composed operations on every request.
  void ParseBuffered() {
    while (buffer_.size() > 0) {
      error_code error;
      const std::size_t used = parser_->put(buffer_.data(), error);
      buffer_.consume(used);
      if (error == http::error::need_more) break;
      if (error || parser_->is_done()) return OnRead(error);
      if (used == 0) break;
    }
    DoReceive();
  }

  // Waits for more bytes of the request.
  void DoReceive() {
    const std::size_t size = beast::read_size(buffer_, kReadChunk);
    if (size == 0) return OnRead(http::error::buffer_overflow);
    const Connections::Ticket ticket = connections_.BeforeRead(*handle_);
    socket_.async_read_some(buffer_.prepare(size), [self = shared_from_this()](error_code error, std::size_t received) {
      self->OnReceive(error, received);
    });
    connections_.Waiting(*handle_, ticket);
  }

  // Bytes arrived, or the client closed its side or vanished.
  void OnReceive(error_code error, std::size_t received) {
    if (!connections_.Resume(*handle_)) return;  // evicted: the server has closed the socket
    buffer_.commit(received);
    if (error == asio::error::eof) {
      if (!parser_->got_some()) return OnRead(http::error::end_of_stream);
      error = {};
      parser_->put_eof(error);  // a request cut short ends as partial_message
      return OnRead(error);
    }
    if (error) return OnRead(error);
    ParseBuffered();
  }

  // A whole request has arrived, or reading failed.
  void OnRead(const error_code& error) {
    if (error) {
      const int status = StatusForReadError(error);
      if (status == 0) return Close();
      Answer(ErrorReply(status), /*head=*/false, /*keep_alive=*/false, /*client_default=*/true);
      return;
    }
    const Request view{.method = head_.Method(),
                       .target = head_.Target(),
                       .header = [this](std::string_view name) { return head_.Header(name); }};
    Reply reply = site_.Serve(view);
    const bool keep_alive = parser_->keep_alive() && !reply.close;
    const bool client_default = head_.Version() >= 11;
    parser_.reset();
    Answer(std::move(reply), head_.IsHead(), keep_alive, client_default);
  }

  void Answer(Reply reply, bool head, bool keep_alive, bool client_default) {
    reply_ = std::move(reply);
    keep_alive_ = keep_alive;
    const bool with_body = !head && StatusHasBody(reply_.status);
    if (reply_.IsFile() && with_body && !OpenFile()) reply_ = ErrorReply(403);

    out_.clear();
    AppendHead(out_, reply_, CurrentDate(), keep_alive_, client_default);
    if (!with_body) {
      reply_.pieces.clear();
    } else if (!reply_.IsFile()) {
      out_.append(reply_.body);
    } else if (!FillFromFile()) {
      return Close();
    }
    DoWrite();
  }

  bool OpenFile() {
    file_ = std::make_unique<std::ifstream>(reply_.file, std::ios::binary);
    next_piece_ = 0;
    piece_done_ = 0;
    return file_->is_open();
  }

  // Appends up to one chunk of the remaining pieces to out_; false when the file comes up short
  // (it shrank since its size was announced), which leaves nothing to do but close.
  bool FillFromFile() {
    while (next_piece_ < reply_.pieces.size() && out_.size() < kWriteChunk) {
      const BodyPiece& piece = reply_.pieces[next_piece_];
      if (!piece.span) {
        out_.append(piece.text);
        ++next_piece_;
        continue;
      }
      const std::uint64_t wanted = std::min<std::uint64_t>(piece.span->length - piece_done_, kWriteChunk - out_.size());
      const std::size_t old_size = out_.size();
      out_.resize(old_size + wanted);
      file_->seekg(static_cast<std::streamoff>(piece.span->offset + piece_done_));
      file_->read(out_.data() + old_size, static_cast<std::streamsize>(wanted));
      if (static_cast<std::uint64_t>(file_->gcount()) != wanted) return false;
      piece_done_ += wanted;
      if (piece_done_ == piece.span->length) {
        ++next_piece_;
        piece_done_ = 0;
      }
    }
    return true;
  }

  void DoWrite() {
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](error_code error, std::size_t) { self->OnWrite(error); });
  }

  // A part of the answer has left; send the rest, then read the next request or close.
  void OnWrite(const error_code& error) {
    if (error) return Close();
    if (reply_.IsFile() && next_piece_ < reply_.pieces.size()) {
      out_.clear();
      if (!FillFromFile()) return Close();
      return DoWrite();
    }
    if (!keep_alive_) return Close();
    ReleaseIdleMemory();
    DoRead();
  }

  // An idle connection keeps only small buffers, so thousands of them stay cheap.
  void ReleaseIdleMemory() {
    reply_ = Reply{};
    file_.reset();
    if (out_.capacity() > kIdleBufferCapacity) out_ = std::string();
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
    head_.ReleaseIfLarger(kIdleBufferCapacity);
  }

  void Close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  const Site& site_;
  Connections& connections_;
  std::optional<Connections::Handle> handle_;
  beast::flat_buffer buffer_;
  RequestHead head_;
  std::optional<RequestParser> parser_;
  Reply reply_;
  bool keep_alive_ = false;
  std::string out_;
  std::unique_ptr<std::ifstream> file_;
  std::size_t next_piece_ = 0;
  std::uint64_t piece_done_ = 0;
};

std::expected<void, Error> OpenAcceptor(Acceptor& acceptor, const tcp::endpoint& endpoint,
                                        const ListenAddress& address) {
  error_code error;
  const auto failed = [&address](const error_code& why) {
    return std::unexpected(Error{fmt::format("listen tcp {}: {}", Describe(address), why.message())});
  };
  if (acceptor.open(endpoint.protocol(), error); error) return failed(error);
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  if (sys::ListenersReuseAddress()) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (acceptor.bind(endpoint, error); error) return failed(error);
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) return failed(error);
  return {};
}

}  // namespace

struct Server::Impl {
  Impl(const Site& served, int thread_count) : site(served), threads(std::max(1, thread_count)) {}

  // Takes the next connection. Out of descriptors, it closes the longest-idle connection and
  // accepts again at once; after any other failure, or with no idle connection to close, it
  // waits a little longer each time before trying again instead of spinning.
  void Accept(Acceptor& acceptor, std::chrono::milliseconds retry) {
    acceptor.async_accept([this, &acceptor, retry](error_code error, Socket socket) {
      if (error == asio::error::operation_aborted) return;
      // Out of descriptors: the longest-idle connection makes room, as long as there is one.
      if (OutOfDescriptors(error)) {
        if (const auto evicted = connections.EvictOldest()) {
          evicted->Evict();
          return Accept(acceptor, kFirstAcceptRetry);
        }
      }
      if (error) {
        log::Error("web server cannot take a connection: {}; trying again in {} ms", error.message(), retry.count());
        auto timer = std::make_shared<asio::steady_timer>(io, retry);
        timer->async_wait([this, &acceptor, retry, timer](error_code waited) {
          if (!waited) Accept(acceptor, std::min(retry * 2, kLastAcceptRetry));
        });
        return;
      }
      // A connection that cannot be set up (out of memory) is dropped; accepting goes on.
      try {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Connection>(std::move(socket), site, connections)->Start();
      } catch (...) {
        log::LogCurrentFault(log::Level::Critical, "web server cannot take a connection");
      }
      Accept(acceptor, kFirstAcceptRetry);
    });
  }

  // Runs the I/O loop until Stop. A fault that escapes a handler unwinds out of run(); the
  // connection whose step it was loses its last owner there and is closed by its destructor, and
  // the thread goes back into run(), which Asio allows without a restart.
  void ServeIo() noexcept {
    while (true) {
      try {
        io.run();
        return;
      } catch (...) {
        log::LogCurrentFault(log::Level::Critical, "web server handler failed");
      }
    }
  }

  // Before io: the connections that io's handlers still own leave the list when io goes.
  Connections connections;
  asio::io_context io;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  const Site& site;
  int threads;
};

std::expected<std::unique_ptr<Server>, Error> Server::Listen(const ListenAddress& address, const Site& site,
                                                             int threads) {
  sys::RaiseOpenFileLimit();
  auto impl = std::make_unique<Impl>(site, threads);
  const auto add = [&](const tcp::endpoint& endpoint) -> std::expected<void, Error> {
    auto acceptor = std::make_unique<Acceptor>(impl->io.get_executor());
    if (auto opened = OpenAcceptor(*acceptor, endpoint, address); !opened) return opened;
    impl->acceptors.push_back(std::move(acceptor));
    return {};
  };

  if (address.host.empty()) {
    if (auto v4 = add(tcp::endpoint(tcp::v4(), address.port)); !v4) return std::unexpected(v4.error());
    // IPv6 is served where the machine has it; its absence is no reason not to serve IPv4.
    const auto bound = impl->acceptors.front()->local_endpoint().port();
    if (auto v6 = add(tcp::endpoint(tcp::v6(), bound)); !v6) {
      log::Warning("web server serves IPv4 only: {}", v6.error());
    }
  } else {
    error_code error;
    tcp::resolver resolver(impl->io);
    const auto found = resolver.resolve(address.host, std::to_string(address.port),
                                        tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (error || found.empty()) {
      return std::unexpected(Error{fmt::format("listen tcp {}: {}", Describe(address),
                                               error ? error.message() : std::string("no such host"))});
    }
    if (auto opened = add(found.begin()->endpoint()); !opened) return std::unexpected(opened.error());
  }
  for (auto& acceptor : impl->acceptors) impl->Accept(*acceptor, kFirstAcceptRetry);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

std::uint16_t Server::Port() const {
  error_code ignored;
  return impl_->acceptors.front()->local_endpoint(ignored).port();
}

void Server::Run() {
  std::vector<std::thread> workers;
  for (int i = 1; i < impl_->threads; ++i) workers.emplace_back([this] { impl_->ServeIo(); });
  impl_->ServeIo();
  for (auto& worker : workers) worker.join();
}

void Server::Stop() { impl_->io.stop(); }

}  // namespace brindle::platform::web
