// The only translation unit that sees Asio and Beast: connections, parsing and the accept loop.
#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++23

#include "platform/web/server.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/log/fault.h"
#include "platform/log/logger.h"
#include "platform/sys/network/network.h"
#include "platform/sys/process/process.h"
#include "platform/web/error_page.h"
#include "platform/web/http_date.h"
#include "platform/web/idle_connections.h"
#include "platform/web/read_buffer.h"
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
// An I/O thread's answer buffer keeps what the common answers need; a larger one (the status page
// with a long log) gives its memory back once sent, so that an idle agent stays small.
constexpr std::size_t kKeptAnswerCapacity = 2 * 1024;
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

Connections::Stamp SteadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Each I/O thread assembles its answers in one buffer, which goes to the socket at once; only an
// answer that the socket does not take whole is copied into its connection.
std::string& AnswerBuffer() {
  thread_local std::string buffer;
  return buffer;
}

// The part of an answer still to be written once the call that began it has returned: what the
// socket did not take at once, or a file, read a chunk at a time as the socket takes it.
struct Outgoing {
  std::string out;
  Reply reply;  // a file reply, whose pieces are still being read
  std::ifstream file;
  std::size_t next_piece = 0;
  std::uint64_t piece_done = 0;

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

// One client connection: read a request, answer it, and read the next while the connection is
// kept alive. Every step of a connection runs on the one I/O thread that owns it, so they need no
// locking; a waiting connection can be closed to make room for a new one (see IdleConnections),
// and that too happens on its own thread.
class Connection : public Connections::Entry, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Socket socket, const Site& site, Connections& connections)
      : socket_(std::move(socket)), site_(site), connections_(connections) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { connections_.Remove(*this); }

  Executor GetExecutor() { return socket_.get_executor(); }

  // On the connection's own thread.
  void Start() {
    connections_.Add(*this);
    error_code ignored;
    socket_.non_blocking(true, ignored);  // an answer is offered to the socket before waiting on it
    ServeBuffered();
  }

  // Closes the connection if it has waited for its client without a break since stamp, to make
  // room for a new one; on its own thread.
  void EvictIfWaitingSince(Connections::Stamp stamp) {
    if (!StillWaitingSince(stamp)) return;
    MarkBusy();
    Close();
  }

 private:
  // Answers the whole requests already buffered (a client may pipeline them), then waits for more.
  void ServeBuffered() {
    while (true) {
      if (!parser_) parser_ = std::make_unique<RequestParser>(head_);
      const error_code error = ParseBuffered();
      if (error == http::error::need_more) return DoReceive();
      if (error) return RefuseRequest(error);
      if (!Answer()) return;  // the answer is still being written, or the connection closed
    }
  }

  // Feeds the buffered bytes to the parser, as Beast's http::async_read does, without its
  // composed operations on every request. need_more until a whole request has arrived.
  error_code ParseBuffered() {
    while (buffer_.Size() > 0) {
      error_code error;
      const std::string_view data = buffer_.Data();
      head_.SetSource(data);
      const std::size_t used = parser_->put(asio::const_buffer(data.data(), data.size()), error);
      buffer_.Consume(used);
      if (error == http::error::need_more) break;
      if (error || parser_->is_done()) return error;
      if (used == 0) break;
    }
    return http::error::need_more;
  }

  // Waits for more bytes of the request, or for the next request.
  void DoReceive() {
    if (!parser_->got_some()) {
      // Between requests: a waiting connection keeps no parser and no buffer of its own.
      parser_.reset();
      buffer_.ReleaseIfEmpty();
      head_.Clear();
    } else {
      head_.Keep();  // the bytes the head was parsed from may move with the next read
    }
    const std::span<char> room = buffer_.Prepare();
    if (room.empty()) return RefuseRequest(http::error::buffer_overflow);
    socket_.async_read_some(asio::buffer(room.data(), room.size()),
                            [self = shared_from_this()](error_code error, std::size_t received) {
                              self->OnReceive(error, received);
                            });
    MarkWaiting(SteadyNow());
  }

  // Bytes arrived, or the client closed its side or vanished.
  void OnReceive(error_code error, std::size_t received) {
    MarkBusy();
    if (!socket_.is_open()) return;  // evicted: the socket is closed already
    buffer_.Commit(received);
    if (error == asio::error::eof) {
      if (!parser_) return Close();
      error = {};
      parser_->put_eof(error);  // a request cut short ends as partial_message
      return RefuseRequest(error ? error : http::error::partial_message);
    }
    if (error) return Close();
    ServeBuffered();
  }

  // A malformed request is answered with its status before the connection closes; a connection
  // that simply ends is closed.
  void RefuseRequest(const error_code& error) {
    const int status = StatusForReadError(error);
    if (status == 0) return Close();
    keep_alive_ = false;
    Send(ErrorReply(status), /*head=*/false, /*client_default=*/true);
  }

  // Serves the request just parsed; true when its answer has left whole and the connection goes on.
  bool Answer() {
    const Request view{.method = head_.Method(),
                       .target = head_.Target(),
                       .header = [this](std::string_view name) { return head_.Header(name); }};
    Reply reply = site_.Serve(view);
    keep_alive_ = parser_->keep_alive() && !reply.close;
    const bool client_default = head_.Version() >= 11;
    const bool head = head_.IsHead();
    parser_.reset();
    return Send(std::move(reply), head, client_default);
  }

  // Sends an answer; true when it has left whole and the connection stays open.
  bool Send(Reply&& reply, bool head, bool client_default) {
    const bool with_body = !head && StatusHasBody(reply.status);
    if (reply.IsFile() && with_body) return SendFile(std::move(reply), client_default);
    std::string& out = AnswerBuffer();
    out.clear();
    AppendHead(out, reply, CurrentDate(), keep_alive_, client_default);
    if (with_body) out.append(reply.body);
    const bool whole = SendNow(out);
    if (out.capacity() > kKeptAnswerCapacity) out = std::string();
    return whole;
  }

  bool SendFile(Reply&& reply, bool client_default) {
    auto outgoing = std::make_unique<Outgoing>();
    outgoing->file.open(reply.file, std::ios::binary);
    if (!outgoing->file.is_open()) return Send(ErrorReply(403), /*head=*/false, client_default);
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

  // Offers the answer to the socket; what it does not take at once is written asynchronously.
  bool SendNow(std::string_view out) {
    error_code error;
    const std::size_t sent = socket_.write_some(asio::buffer(out.data(), out.size()), error);
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
      Close();
      return false;
    }
    if (sent == out.size()) return Sent();
    outgoing_ = std::make_unique<Outgoing>();
    outgoing_->out.assign(out.substr(sent));
    DoWrite();
    return false;
  }

  void DoWrite() {
    asio::async_write(socket_, asio::buffer(outgoing_->out),
                      [self = shared_from_this()](error_code error, std::size_t) { self->OnWrite(error); });
  }

  // A part of the answer has left; send the rest, then read the next request or close.
  void OnWrite(const error_code& error) {
    if (error) return Close();
    if (outgoing_->MoreToRead()) {
      outgoing_->out.clear();
      if (!outgoing_->FillFromFile()) return Close();
      return DoWrite();
    }
    outgoing_.reset();
    if (Sent()) ServeBuffered();
  }

  // The answer has left whole: the connection closes unless it is kept alive.
  bool Sent() {
    if (keep_alive_) return true;
    Close();
    return false;
  }

  void Close() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  const Site& site_;
  Connections& connections_;
  std::unique_ptr<RequestParser> parser_;  // while a request is read: a waiting connection has none
  RequestHead head_;
  bool keep_alive_ = false;
  std::unique_ptr<Outgoing> outgoing_;
  ReadBuffer buffer_;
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
  // Each I/O thread runs an io_context of its own, which no other thread touches on a request's
  // path: a connection lives on one of them from its accept to its end.
  Impl(const Site& served, int thread_count) : site(served) {
    for (int i = 0; i < std::max(1, thread_count); ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      keep_running.push_back(asio::make_work_guard(*contexts.back()));
    }
  }

  // The home context goes first: the accept still pending in it holds a socket of the next
  // thread's context, which must outlive it. Every other handler holds only its own context's.
  ~Impl() {
    acceptors.clear();
    keep_running.clear();
    for (auto& context : contexts) context.reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The first thread's context, which also accepts.
  asio::io_context& Home() { return *contexts.front(); }

  // Takes the next connection for the next thread in turn. Out of descriptors, it has the
  // longest-idle connection closed and accepts again right after; after any other failure, or
  // with no idle connection to close, it waits a little longer each time before trying again
  // instead of spinning.
  void Accept(Acceptor& acceptor, std::chrono::milliseconds retry) {
    asio::io_context& owner = *contexts[next_context++ % contexts.size()];
    acceptor.async_accept(owner, [this, &acceptor, retry](error_code error, Socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (OutOfDescriptors(error) && MakeRoom(acceptor)) return;
      if (error) {
        log::Error("web server cannot take a connection: {}; trying again in {} ms", error.message(), retry.count());
        auto timer = std::make_shared<asio::steady_timer>(Home(), retry);
        timer->async_wait([this, &acceptor, retry, timer](error_code waited) {
          if (!waited) Accept(acceptor, std::min(retry * 2, kLastAcceptRetry));
        });
        return;
      }
      // A connection that cannot be set up (out of memory) is dropped; accepting goes on.
      try {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto connection = std::make_shared<Connection>(std::move(socket), site, connections);
        asio::post(connection->GetExecutor(), [connection] { connection->Start(); });
      } catch (...) {
        log::LogCurrentFault(log::Level::Critical, "web server cannot take a connection");
      }
      Accept(acceptor, kFirstAcceptRetry);
    });
  }

  // Has the longest-idle connection closed on its own thread, which then has this thread accept
  // again; false when no connection is idle. Should that connection have woken up meanwhile, it
  // stays, and the next attempt finds another.
  bool MakeRoom(Acceptor& acceptor) {
    auto found = connections.LongestWaiting();
    if (!found) return false;
    const Executor executor = found->connection->GetExecutor();
    asio::post(executor, [this, &acceptor, found = std::move(*found)] {
      found.connection->EvictIfWaitingSince(found.waiting_since);
      asio::post(Home(), [this, &acceptor] { Accept(acceptor, kFirstAcceptRetry); });
    });
    return true;
  }

  // Runs one I/O loop until Stop. A fault that escapes a handler unwinds out of run(); the
  // connection whose step it was loses its last owner there and is closed by its destructor, and
  // the thread goes back into run(), which Asio allows without a restart.
  static void ServeIo(asio::io_context& context) noexcept {
    while (true) {
      try {
        context.run();
        return;
      } catch (...) {
        log::LogCurrentFault(log::Level::Critical, "web server handler failed");
      }
    }
  }

  // Before the contexts: the connections that their handlers still own leave the list when
  // the contexts go.
  Connections connections;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<Executor>> keep_running;  // an idle thread waits, not ends
  std::vector<std::unique_ptr<Acceptor>> acceptors;
  std::size_t next_context = 0;  // the accepting thread's only
  const Site& site;
};

std::expected<std::unique_ptr<Server>, Error> Server::Listen(const ListenAddress& address, const Site& site,
                                                             int threads) {
  sys::RaiseOpenFileLimit();
  auto impl = std::make_unique<Impl>(site, threads);
  const auto add = [&](const tcp::endpoint& endpoint) -> std::expected<void, Error> {
    auto acceptor = std::make_unique<Acceptor>(impl->Home().get_executor());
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
    tcp::resolver resolver(impl->Home());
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
  for (std::size_t i = 1; i < impl_->contexts.size(); ++i) {
    workers.emplace_back([this, i] { Impl::ServeIo(*impl_->contexts[i]); });
  }
  Impl::ServeIo(impl_->Home());
  for (auto& worker : workers) worker.join();
}

void Server::Stop() {
  for (auto& context : impl_->contexts) context->stop();
}

}  // namespace brindle::platform::web
