#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++23

#include "platform/web/server.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>  // with the system's socket error numbers

#include <cerrno>
#include <string>
#include <thread>

#include "default_log_capture.h"
#include "platform/http/client.h"
#include "platform/web/context.h"
#include "platform/web/routes.h"
#include "platform/web/site.h"
#include "temp_dir.h"

namespace brindle::platform::web {
namespace {

#ifdef _WIN32
constexpr int kAddressNotAvailable = WSAEADDRNOTAVAIL;
#else
constexpr int kAddressNotAvailable = EADDRNOTAVAIL;
#endif

// A real server on a loopback port with one I/O thread, so that a thread lost to a fault would
// leave nobody to serve.
class WebServer : public testing::Test {
 protected:
  WebServer() {
    routes_.AddFixed("/ok", "Ok", [](Context& context) { context.Write("fine"); });
    // Not a std::exception, so the site's own catch lets it through to the I/O loop.
    routes_.AddFixed("/throws", "Throws", [](Context&) { throw 42; });
    // More than a socket takes at once, so most of it is written after the first attempt.
    routes_.AddFixed("/big", "Big", [](Context& context) {
      context.Write(std::to_string(context.Header("X-Padding").size()) + " ");
      context.Write(std::string(kBigBody, 'b'));
    });
    site_.emplace(routes_, TemplateSet::Load(dir_.path(), "<<<", ">>>").value(), dir_.path());
    auto server = Server::Listen({.host = "127.0.0.1", .port = 0}, *site_, /*threads=*/1);
    if (!server) throw std::runtime_error(server.error().message);
    server_ = std::move(*server);
    serving_ = std::thread([this] { server_->Run(); });
  }
  ~WebServer() override {
    server_->Stop();
    serving_.join();
  }

  // A fresh client each time (curl sends a request again when a reused connection closes), with
  // no proxy from the test's environment between it and the server.
  std::expected<http::Response, Error> Post(std::string_view path, const std::vector<http::Header>& headers = {},
                                            std::string_view body = {}) {
    const auto client = http::NewClient({}, [](std::string_view) { return std::string(); });
    return client->Post("http://127.0.0.1:" + std::to_string(server_->Port()) + std::string(path), headers, body);
  }

  static constexpr std::size_t kBigBody = 24 * 1024 * 1024;

  test::TempDir dir_;
  Routes routes_;
  std::optional<Site> site_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
};

TEST_F(WebServer, AFaultEscapingAHandlerClosesItsConnectionAndServingGoesOn) {
  test::DefaultLogCapture captured;
  for (int round = 0; round < 3; ++round) {
    const auto failed = Post("/throws");
    EXPECT_FALSE(failed.has_value()) << "round " << round << ": status " << failed->status;
    const auto answered = Post("/ok");
    ASSERT_TRUE(answered.has_value()) << "round " << round << ": " << answered.error().message;
    EXPECT_EQ(answered->status, 200);
    EXPECT_EQ(answered->body, "fine");
  }
  int faults = 0;
  for (const auto& record : captured.Records()) {
    if (record.level != log::Level::kCritical) continue;
    ++faults;
    EXPECT_TRUE(record.text.starts_with("Web 服务器处理连接时出错：未知异常\n")) << record.text;
  }
  EXPECT_EQ(faults, 3);
}

// The failures an operator can mend say what they mean, and carry the socket call and the
// system's own text.
TEST_F(WebServer, AFailureToListenNamesTheAddressAndWhy) {
  const auto system_text = [](int code) {
    return boost::system::error_code(code, boost::asio::error::get_system_category()).message();
  };
  const std::string taken = "127.0.0.1:" + std::to_string(server_->Port());
  const struct {
    ListenAddress address;
    std::string message;
  } cases[] = {
      {{.host = "127.0.0.1", .port = server_->Port()},
       "无法在 " + taken + " 上监听：端口已被占用（bind: " + system_text(boost::asio::error::address_in_use) + "）"},
      // A documentation address, which no machine has.
      {{.host = "192.0.2.1", .port = 0},
       "无法在 192.0.2.1:0 上监听：本机没有这个地址（bind: " + system_text(kAddressNotAvailable) + "）"},
  };
  for (const auto& c : cases) {
    const auto server = Server::Listen(c.address, *site_, /*threads=*/1);
    ASSERT_FALSE(server.has_value()) << c.message;
    EXPECT_EQ(server.error().message, c.message);
  }
}

// A request far larger than a connection's own read buffer, whose body spans many reads, and an
// answer far larger than the socket takes at once; then the connection serves small ones again.
TEST_F(WebServer, LargeRequestsAndAnswersPassWhole) {
  const std::vector<http::Header> padded = {{"X-Padding", std::string(6000, 'p')}};
  const auto big = Post("/big", padded, std::string(700 * 1024, 'q'));
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(big->status, 200);
  ASSERT_EQ(big->body.size(), kBigBody + 5);
  EXPECT_EQ(big->body.substr(0, 5), "6000 ");
  EXPECT_EQ(big->body.find_first_not_of('b', 5), std::string::npos);

  const auto small = Post("/ok");
  ASSERT_TRUE(small.has_value()) << small.error().message;
  EXPECT_EQ(small->body, "fine");
}

}  // namespace
}  // namespace brindle::platform::web
