#include "platform/web/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "default_log_capture.h"
#include "platform/http/client.h"
#include "platform/web/context.h"
#include "platform/web/routes.h"
#include "platform/web/site.h"
#include "temp_dir.h"

namespace brindle::platform::web {
namespace {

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
  std::expected<http::Response, http::Failure> Post(std::string_view path, const std::vector<http::Header>& headers = {},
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
    if (record.level != log::Level::Critical) continue;
    ++faults;
    EXPECT_TRUE(record.text.starts_with("web server handler failed：未知异常\n")) << record.text;
  }
  EXPECT_EQ(faults, 3);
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
