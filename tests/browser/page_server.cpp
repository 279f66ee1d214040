#include "browser/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brindle::test {

struct PageServer::TlsContext {
  SSL_CTX* context = nullptr;
  ~TlsContext() { SSL_CTX_free(context); }
};

namespace {

constexpr std::size_t kMaxHead = 65536;

// Waits until fd is ready for the events or the server stops; false when it stopped.
bool ReadyBeforeStop(int fd, short events, int stop) {
  pollfd waiting[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = stop, .events = POLLIN, .revents = 0}};
  while (poll(waiting, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return waiting[1].revents == 0;
}

bool ReadableBeforeStop(int fd, int stop) { return ReadyBeforeStop(fd, POLLIN, stop); }

std::string OpenSslError(std::string_view what) {
  char text[256] = "";
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + ": " + text;
}

// One accepted connection, plain or TLS, on a non-blocking socket, so that every wait in it also
// ends when the server stops.
class Connection {
 public:
  Connection(int fd, int stop, SSL_CTX* tls)
      : fd_(fd), stop_(stop), tls_(tls != nullptr), ssl_(tls != nullptr ? SSL_new(tls) : nullptr) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }

  // The TLS handshake (nothing to do for plain HTTP); false when the client broke it off.
  bool Start() {
    if (!tls_) return true;
    if (ssl_ == nullptr) return false;
    for (;;) {
      const int done = SSL_accept(ssl_);
      if (done == 1) return true;
      if (!WaitFor(SSL_get_error(ssl_, done))) return false;
    }
  }

  // Some bytes of the request; 0 at its end, when the server stops, or on an error.
  std::size_t Read(char* buffer, std::size_t size) {
    for (;;) {
      if (tls_) {
        const int got = SSL_read(ssl_, buffer, static_cast<int>(size));
        if (got > 0) return static_cast<std::size_t>(got);
        if (!WaitFor(SSL_get_error(ssl_, got))) return 0;
      } else {
        const ssize_t got = recv(fd_, buffer, size, 0);
        if (got > 0) return static_cast<std::size_t>(got);
        if (got == 0 || (errno != EAGAIN && errno != EINTR) || !ReadyBeforeStop(fd_, POLLIN, stop_)) return 0;
      }
    }
  }

  void SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      if (tls_) {
        const int sent = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
        if (sent > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (!WaitFor(SSL_get_error(ssl_, sent))) {
          return;
        }
      } else {
        const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
          bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent == 0 || (errno != EAGAIN && errno != EINTR) || !ReadyBeforeStop(fd_, POLLOUT, stop_)) {
          return;
        }
      }
    }
  }

  void Finish() {
    if (tls_) SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_WR);
  }

 private:
  // Waits for what OpenSSL asked for; false when it reported anything else or the server stopped.
  bool WaitFor(int ssl_error) {
    if (ssl_error == SSL_ERROR_WANT_READ) return ReadyBeforeStop(fd_, POLLIN, stop_);
    if (ssl_error == SSL_ERROR_WANT_WRITE) return ReadyBeforeStop(fd_, POLLOUT, stop_);
    return false;
  }

  const int fd_;
  const int stop_;
  const bool tls_;
  SSL* const ssl_;  // null for plain HTTP, or when OpenSSL could not make one
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Beacon ParseQuery(std::string_view query) {
  Beacon beacon;
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const auto equals = pair.find('=');
    beacon[Unescape(pair.substr(0, equals))] =
        equals == std::string_view::npos ? "" : Unescape(pair.substr(equals + 1));
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
  }
  return beacon;
}

// The request line and header fields of a head that ends in an empty line.
SeenRequest ParseHead(std::string_view head) {
  SeenRequest request;
  auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  const auto second_space = request_line.find(' ', first_space + 1);
  request.method = std::string(request_line.substr(0, first_space));
  if (first_space != std::string_view::npos) {
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
  }
  while (line_end != std::string_view::npos) {
    const auto start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    const auto colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return request;
}

}  // namespace

std::string Reported(const Beacon& beacon, const std::string& name) {
  const auto found = beacon.find(name);
  return found == beacon.end() ? "(no " + name + " reported)" : found->second;
}

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::Listen(const std::string& address,
                                                                           const std::optional<TlsIdentity>& tls) {
  std::unique_ptr<TlsContext> context;
  if (tls) {
    context = std::make_unique<TlsContext>();
    context->context = SSL_CTX_new(TLS_server_method());
    if (context->context == nullptr) return std::unexpected(OpenSslError("SSL_CTX_new"));
    if (SSL_CTX_use_certificate_chain_file(context->context, tls->certificate_chain.c_str()) != 1)
      return std::unexpected(OpenSslError("cannot use " + tls->certificate_chain.string()));
    if (SSL_CTX_use_PrivateKey_file(context->context, tls->key.c_str(), SSL_FILETYPE_PEM) != 1)
      return std::unexpected(OpenSslError("cannot use " + tls->key.string()));
  }
  sockaddr_in where{};
  where.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1)
    return std::unexpected("not an IPv4 address: " + address);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  socklen_t size = sizeof where;
  if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&where), &size) != 0) {
    const std::string error = std::string("cannot listen on ") + address + ": " + std::strerror(errno);
    close(listener);
    return std::unexpected(error);
  }
  const int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    close(listener);
    return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  }
  return std::unique_ptr<PageServer>(new PageServer(listener, stop, ntohs(where.sin_port), std::move(context)));
}

PageServer::PageServer(int listener, int stop, std::uint16_t port, std::unique_ptr<TlsContext> tls)
    : listener_(listener), stop_(stop), port_(port), tls_(std::move(tls)), acceptor_([this] { Accept(); }) {}

PageServer::~PageServer() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(stop_, &one, sizeof one);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  close(listener_);
  close(stop_);
}

std::string PageServer::Url(std::string_view host, std::string_view path) const {
  return (tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void PageServer::Serve(std::string path, Page page) {
  const std::lock_guard lock(mutex_);
  pages_[std::move(path)] = std::move(page);
}

void PageServer::Hold(std::string path) {
  const std::lock_guard lock(mutex_);
  held_.insert(std::move(path));
}

void PageServer::Release(const std::string& path) {
  {
    const std::lock_guard lock(mutex_);
    held_.erase(path);
  }
  changed_.notify_all();
}

bool PageServer::WaitUntilReleased(const std::string& path) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || !held_.contains(path); });
  return !stopping_;
}

std::optional<Beacon> PageServer::WaitForBeacon(std::chrono::milliseconds timeout) {
  auto beacons = WaitForBeacons(1, timeout);
  if (beacons.empty()) return std::nullopt;
  return std::move(beacons.front());
}

std::vector<Beacon> PageServer::WaitForBeacons(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return beacons_.size() >= count; });
  return beacons_;
}

std::vector<SeenRequest> PageServer::Requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::string PageServer::RequestLog() const {
  std::string log;
  for (const auto& request : Requests()) {
    log += request.method + " " + request.target + "\n";
    for (const auto& [name, value] : request.headers) log += "  " + name + ": " + value + "\n";
  }
  return log.empty() ? "(no request reached the page server)\n" : log;
}

void PageServer::Accept() {
  while (ReadableBeforeStop(listener_, stop_)) {
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) connections_.emplace_back([this, connection] { Answer(connection); });
  }
}

void PageServer::Answer(int fd) {
  // A TLS client that goes away makes OpenSSL's writes raise SIGPIPE, which is this thread's
  // alone to take: blocked, the write fails instead of ending the tests.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  Connection connection(fd, stop_, tls_ ? tls_->context : nullptr);
  if (!connection.Start()) return;
  // One request per connection: the answer says Connection: close.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    char chunk[4096];
    const std::size_t got = connection.Read(chunk, sizeof chunk);
    if (got == 0) break;
    head.append(chunk, got);
  }
  if (head.find("\r\n\r\n") == std::string::npos) return;
  SeenRequest request = ParseHead(head);
  const std::string target = request.target;
  const auto question = target.find('?');
  const std::string path = target.substr(0, question);

  std::string status = "404 Not Found";
  Page page{.body = "not found\n", .content_type = "text/plain"};
  bool held = false;
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    held = held_.contains(path);
    if (path == "/result") {
      status = "204 No Content";
      page = Page{.body = "", .content_type = "text/plain"};
      beacons_.push_back(ParseQuery(question == std::string::npos ? std::string_view()
                                                                  : std::string_view(target).substr(question + 1)));
      changed_.notify_all();
    } else if (held) {
      status = "204 No Content";
      page = Page{.body = "", .content_type = "text/plain"};
    } else if (const auto found = pages_.find(path); found != pages_.end()) {
      status = "200 OK";
      page = found->second;
    }
  }
  std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: " + page.content_type +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& [name, value] : page.headers) answer += name + ": " + value + "\r\n";
  if (!page.body.empty()) answer += "Content-Length: " + std::to_string(page.body.size()) + "\r\n";
  answer += "\r\n" + page.body;
  if (held && !WaitUntilReleased(path)) return;
  connection.SendAll(answer);
  connection.Finish();
}

}  // namespace brindle::test
