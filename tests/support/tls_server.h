#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace brindle::test {

// A TLS server on 127.0.0.1 with a self-signed certificate made afresh for it, valid for
// 127.0.0.1 in every other respect, so that a client that checks certificates refuses it for the
// missing trust alone. It takes handshakes and nothing more.
class SelfSignedTlsServer {
 public:
  SelfSignedTlsServer();
  SelfSignedTlsServer(const SelfSignedTlsServer&) = delete;
  SelfSignedTlsServer& operator=(const SelfSignedTlsServer&) = delete;
  ~SelfSignedTlsServer();

  std::string BaseUrl() const;  // "https://127.0.0.1:PORT/"
  std::size_t RefusedHandshakes() const;  // handshakes that the client broke off

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace brindle::test
