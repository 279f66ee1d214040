#include "browser/page_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brindle::test {
namespace {

constexpr std::size_t kMaxHead = 65536;

// Waits until fd is readable or the server stops; false when it stopped.
bool ReadableBeforeStop(int fd, int stop) {
  pollfd waiting[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = stop, .events = POLLIN, .revents = 0}};
  while (poll(waiting, 2, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return waiting[1].revents == 0;
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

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

std::expected<std::unique_ptr<PageServer>, std::string> PageServer::Listen(const std::string& address) {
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
  return std::unique_ptr<PageServer>(new PageServer(listener, stop, ntohs(where.sin_port)));
}

PageServer::PageServer(int listener, int stop, std::uint16_t port)
    : listener_(listener), stop_(stop), port_(port), acceptor_([this] { Accept(); }) {}

PageServer::~PageServer() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = write(stop_, &one, sizeof one);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  close(listener_);
  close(stop_);
}

std::string PageServer::Url(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

void PageServer::Serve(std::string path, Page page) {
  const std::lock_guard lock(mutex_);
  pages_[std::move(path)] = std::move(page);
}

std::optional<Beacon> PageServer::WaitForBeacon(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  beacon_arrived_.wait_for(lock, timeout, [this] { return beacon_.has_value(); });
  return beacon_;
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

void PageServer::Answer(int connection) {
  // One request per connection: the answer says Connection: close.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    if (!ReadableBeforeStop(connection, stop_)) break;
    char chunk[4096];
    const ssize_t got = recv(connection, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    head.append(chunk, static_cast<std::size_t>(got));
  }
  if (head.find("\r\n\r\n") == std::string::npos) {
    close(connection);
    return;
  }
  SeenRequest request = ParseHead(head);
  const std::string target = request.target;
  const auto question = target.find('?');
  const std::string path = target.substr(0, question);

  std::string status = "404 Not Found";
  Page page{.body = "not found\n", .content_type = "text/plain"};
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (path == "/result") {
      status = "204 No Content";
      page = Page{.body = "", .content_type = "text/plain"};
      if (!beacon_) {
        beacon_ = ParseQuery(question == std::string::npos ? std::string_view()
                                                           : std::string_view(target).substr(question + 1));
        beacon_arrived_.notify_all();
      }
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
  SendAll(connection, answer);
  shutdown(connection, SHUT_WR);
  close(connection);
}

}  // namespace brindle::test
