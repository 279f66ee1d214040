#pragma once

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/error.h"
#include "platform/web/listen_address.h"

namespace brindle::platform::web {

class Site;

// The HTTP/1.1 server: keep-alive connections answered in order, no time limits, every answer
// sent in as few writes as its size allows, with TCP_NODELAY set.
class Server {
 public:
  // Binds and listens at address; with no host, on every IPv4 and (where available) IPv6
  // interface. The site must outlive the server.
  static std::expected<std::unique_ptr<Server>, Error> Listen(const ListenAddress& address, const Site& site,
                                                              int threads = 2);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound (useful when asked for port 0).
  std::uint16_t Port() const;
  // Serves on the calling thread and threads - 1 more until Stop.
  void Run();
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindle::platform::web
