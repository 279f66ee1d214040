#include "support/http_wire.h"
#include "platform/text/ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace brindle::test {
namespace {

int Connect(std::uint16_t port, std::string_view host) {
  const std::string text(host);
  sockaddr_in6 v6{};
  sockaddr_in v4{};
  const bool is_v6 = text.find(':') != std::string::npos;
  const int fd = socket(is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result = -1;
  if (is_v6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr);
    result = connect(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6);
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &v4.sin_addr);
    result = connect(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4);
  }
  if (result != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> WireResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (platform::text::EqualsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

WireClient::WireClient(std::uint16_t port, std::string_view host) : fd_(Connect(port, host)) {}

WireClient::~WireClient() {
  if (fd_ >= 0) close(fd_);
}

bool WireClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool WireClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_ || fd_ < 0) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
  if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[16384];
  const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  pending_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::optional<WireResponse> WireClient::Read(bool head, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t end = 0;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return std::nullopt;
  }
  WireResponse response;
  const std::string head_text = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  std::size_t line_end = head_text.find("\r\n");
  response.status_line = head_text.substr(0, line_end);
  if (response.status_line.size() >= 12) response.status = std::stoi(response.status_line.substr(9, 3));
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  const auto length = response.Header("Content-Length");
  if (head || response.status == 204 || response.status == 304 || !length) return response;
  const std::size_t wanted = std::stoull(*length);
  while (pending_.size() < wanted) {
    if (!Fill(deadline)) return std::nullopt;
  }
  response.body = pending_.substr(0, wanted);
  pending_.erase(0, wanted);
  return response;
}

bool WireClient::ClosedByPeer(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    if (!Fill(deadline) && !eof_) return false;
  }
  return true;
}

std::optional<WireResponse> Fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                  std::string_view extra_headers, std::string_view host) {
  WireClient client(port, host);
  if (!client.connected()) return std::nullopt;
  // Host names the address and port connected to, as curl and browsers send it.
  const std::string host_name = host.find(':') == std::string_view::npos ? std::string(host) : "[" + std::string(host) + "]";
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host_name + ":" +
                        std::to_string(port) + "\r\n";
  request += extra_headers;
  request += "\r\n";
  if (!client.Send(request)) return std::nullopt;
  return client.Read(method == "HEAD");
}

namespace {

// Whether a listener could bind the port on loopback now; 0 asks the system for any free port,
// whose number goes back in port.
bool BindsOnLoopback(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  port = ntohs(address.sin_port);
  return bound;
}

}  // namespace

// Taken below the system's range of ephemeral ports (32768 and up on Linux), from which the
// servers that other tests bind to port 0 and every client connection's own end draw theirs: a
// port from that range can be taken by one of them between this check and the agent's bind.
bool HostHasIpv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

std::uint16_t FreePort() {
  thread_local std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> below_ephemeral(20000, 32000);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto port = static_cast<std::uint16_t>(below_ephemeral(pick));
    if (BindsOnLoopback(port)) return port;
  }
  std::uint16_t any = 0;
  BindsOnLoopback(any);
  return any;
}

bool WaitForListening(std::uint16_t port, std::chrono::milliseconds timeout, std::string_view host) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = Connect(port, host);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace brindle::test
