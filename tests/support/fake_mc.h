#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle::test {

struct RecordedRequest {
  std::string method = {};
  std::string target = {};  // as received: origin form "/api/acl", or absolute form through a proxy
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::chrono::system_clock::time_point received = {};

  // The first value of the named header (any case), or empty.
  std::string Header(std::string_view name) const;
};

// A body written piece by piece as it is sent, so that its size costs no memory: `count` pieces of
// `size` filler bytes, one every `pace`. A finite stream carries its Content-Length; an endless one
// (count 0) is sent chunked.
struct Stream {
  std::size_t size = 65536;
  std::uint64_t count = 0;
  std::chrono::milliseconds pace{0};
};

struct Reply {
  int status = 200;
  std::string body = {};
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool gzip = false;                   // compress the body and send Content-Encoding: gzip
  std::chrono::milliseconds delay{0};  // wait before answering, without holding up other connections
  bool silent = false;                 // read the request and never answer (until the server stops)
  bool reset_mid_body = false;         // send the head and half the body, then reset the connection
  std::optional<Stream> stream = {};   // instead of body
};

// A management server on 127.0.0.1 for tests: plain HTTP/1.1 with keep-alive, answering from a
// handler that runs on its own thread. Requests in absolute form are answered too, so it can
// stand in for a proxy.
class FakeMc {
 public:
  explicit FakeMc(unsigned short port = 0);  // listens at once; 0 picks a free port
  FakeMc(const FakeMc&) = delete;
  FakeMc& operator=(const FakeMc&) = delete;
  ~FakeMc();  // stops, closing every connection

  unsigned short port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:PORT/"

  void Handle(std::function<Reply(const RecordedRequest&)> handler);  // the default answers 404
  void ReplyAlways(Reply reply);
  void ReplySequence(std::vector<Reply> replies);  // one per request, the last repeats

  std::vector<RecordedRequest> Requests() const;  // everything received, in order
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
  std::size_t Connections() const;  // connections accepted so far

  static Reply Redirect(int status, std::string location);
  // {"code":200,"msg":"","data":{"acl_key":KEY,"expire":EXPIRE}}
  static Reply AclReply(std::string key, long long expire);
  // A gzip body about a thousandth of the size that it inflates to: `mebibytes` MiB of zeros.
  static Reply GzipBomb(std::uint64_t mebibytes);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace brindle::test
