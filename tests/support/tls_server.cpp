#include "support/tls_server.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>  // before Asio, whose awaitable.hpp lacks it
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace brindle::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SelfSignedTlsServer::State {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mutex;
  std::size_t refused = 0;
};

namespace {

template <typename T, void (*Free)(T*)>
struct Freed {
  void operator()(T* pointer) const { Free(pointer); }
};
using Key = std::unique_ptr<EVP_PKEY, Freed<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freed<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freed<X509_EXTENSION, X509_EXTENSION_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("self-signed certificate: ") + what + " failed");
}

void UseSelfSignedCertificate(asio::ssl::context& tls) {
  const Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  const Certificate certificate(X509_new());
  Check(certificate != nullptr, "X509_new");
  X509* cert = certificate.get();
  Check(X509_set_version(cert, 2) == 1, "X509_set_version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1, "ASN1_INTEGER_set");
  Check(X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr, "X509_gmtime_adj");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert), 86400) != nullptr, "X509_gmtime_adj");
  Check(X509_set_pubkey(cert, key.get()) == 1, "X509_set_pubkey");
  X509_NAME* name = X509_get_subject_name(cert);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0) == 1,
        "X509_NAME_add_entry_by_txt");
  Check(X509_set_issuer_name(cert, name) == 1, "X509_set_issuer_name");
  const Extension address(X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1"));
  Check(address != nullptr && X509_add_ext(cert, address.get(), -1) == 1, "X509_add_ext");
  Check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "X509_sign");
  Check(SSL_CTX_use_certificate(tls.native_handle(), cert) == 1, "SSL_CTX_use_certificate");
  Check(SSL_CTX_use_PrivateKey(tls.native_handle(), key.get()) == 1, "SSL_CTX_use_PrivateKey");
}

void Accept(SelfSignedTlsServer::State& state) {
  state.acceptor.async_accept([&state](boost::system::error_code error, tcp::socket socket) {
    if (error == asio::error::operation_aborted) return;
    if (!error) {
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), state.tls);
      stream->async_handshake(asio::ssl::stream_base::server, [&state, stream](boost::system::error_code failed) {
        if (failed) {
          std::lock_guard lock(state.mutex);
          ++state.refused;
        }
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
      });
    }
    Accept(state);
  });
}

}  // namespace

SelfSignedTlsServer::SelfSignedTlsServer() : state_(std::make_unique<State>()) {
  UseSelfSignedCertificate(state_->tls);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  Accept(*state_);
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

SelfSignedTlsServer::~SelfSignedTlsServer() {
  state_->io.stop();
  state_->thread.join();
}

std::string SelfSignedTlsServer::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()) + "/";
}

std::size_t SelfSignedTlsServer::RefusedHandshakes() const {
  std::lock_guard lock(state_->mutex);
  return state_->refused;
}

}  // namespace brindle::test
