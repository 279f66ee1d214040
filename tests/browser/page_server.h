#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brindle::test {

struct Page {
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What a page reported: the decoded name=value pairs of its request for /result?...
using Beacon = std::map<std::string, std::string>;

// The certificate chain and key (PEM files) a server answers TLS handshakes with.
struct TlsIdentity {
  std::filesystem::path certificate_chain;
  std::filesystem::path key;
};

// The value the page reported under that name, or a text saying it reported none.
std::string Reported(const Beacon& beacon, const std::string& name);

// The web server of the pages under test, on threads of its own: it serves the pages it was given
// and takes a page's results from its requests for /result?name=value&..., the one way to report
// that works the same in every browser.
class PageServer {
 public:
  // Listens on the IPv4 address and a free port, over TLS when given an identity; a thread in a
  // network namespace gets a server whose socket lives in that namespace.
  static std::expected<std::unique_ptr<PageServer>, std::string> Listen(const std::string& address = "127.0.0.1",
                                                                        const std::optional<TlsIdentity>& tls = {});
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer();  // stops, closing every connection

  std::uint16_t port() const { return port_; }
  // The address of a page here under a host name of the test's choice ("localhost", "127.0.0.1").
  std::string Url(std::string_view host, std::string_view path) const;

  void Serve(std::string path, Page page);
  // Requests for the path get their empty answer only once it is released: a page waits on one
  // for the moment the test chooses.
  void Hold(std::string path);
  void Release(const std::string& path);
  // The first result that arrived, or nothing when none did in time.
  std::optional<Beacon> WaitForBeacon(std::chrono::milliseconds timeout);
  // The results in the order they arrived, once there are `count` of them or the timeout passed.
  std::vector<Beacon> WaitForBeacons(std::size_t count, std::chrono::milliseconds timeout);
  // Every request, in order: what a failure message shows of what the browser did.
  std::vector<SeenRequest> Requests() const;
  std::string RequestLog() const;

 private:
  struct TlsContext;
  PageServer(int listener, int stop, std::uint16_t port, std::unique_ptr<TlsContext> tls);
  void Accept();
  void Answer(int connection);
  // Waits while the path is held; false when the server stopped meanwhile.
  bool WaitUntilReleased(const std::string& path);

  const int listener_;
  const int stop_;  // an eventfd: readable once the server stops
  const std::uint16_t port_;
  const std::unique_ptr<TlsContext> tls_;  // null for plain HTTP
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a result arrived, a path was released, or the server stops
  bool stopping_ = false;
  std::map<std::string, Page> pages_;
  std::set<std::string> held_;
  std::vector<SeenRequest> requests_;
  std::vector<Beacon> beacons_;
  std::vector<std::thread> connections_;  // only the accepting thread adds to it, until it is joined
  std::thread acceptor_;
};

}  // namespace brindle::test
