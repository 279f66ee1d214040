#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::test {

// An answer as it came over the wire.
struct WireResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

// A plain TCP connection to a local HTTP server, for sending exactly the bytes a test needs
// (odd methods, pipelined requests, malformed input) and reading the answers one by one.
class WireClient {
 public:
  explicit WireClient(std::uint16_t port, std::string_view host = "127.0.0.1");
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;
  ~WireClient();

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view bytes);
  // Reads one answer; with Content-Length a body of that size, none for HEAD, 204 and 304.
  std::optional<WireResponse> Read(bool head = false, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether the server closes the connection (reads end) within the timeout.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  bool Fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool eof_ = false;
};

// One request on a fresh connection: "METHOD target HTTP/1.1", Host, the extra header lines
// (each ending in \r\n) and an empty body.
std::optional<WireResponse> Fetch(std::uint16_t port, std::string_view method, std::string_view target,
                                  std::string_view extra_headers = "", std::string_view host = "127.0.0.1");

// Whether this machine has an IPv6 loopback, asked of the system rather than of the agent.
bool HostHasIpv6Loopback();

// A TCP port that was free on loopback a moment ago.
std::uint16_t FreePort();

// Waits until something accepts connections on the port.
bool WaitForListening(std::uint16_t port, std::chrono::milliseconds timeout, std::string_view host = "127.0.0.1");

}  // namespace brindle::test
