#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/client.h"

namespace brindle::test {

// An HTTP transport that records each request and answers from a script, for tests of code
// that talks to the MC without a network.
class FakeTransport : public platform::http::Client {
 public:
  struct Request {
    std::string url;
    std::vector<platform::http::Header> headers;
    std::string body;
  };
  using Answer = std::expected<platform::http::Response, platform::Error>;

  void AnswerWith(std::function<Answer(const Request&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void AnswerBody(std::string body, int status = 200) {
    AnswerWith([body, status](const Request&) { return Answer(platform::http::Response{status, {}, body}); });
  }
  void Fail(platform::ErrorKind kind, std::string message) {
    AnswerWith([kind, message](const Request&) { return Answer(std::unexpected(platform::Error{message, kind})); });
  }

  // Every request throws `fault`, as a transport with a programming fault could.
  template <typename Fault>
  void Throw(Fault fault) {
    AnswerWith([fault](const Request&) -> Answer { throw fault; });
  }

  Answer Post(std::string_view url, const std::vector<platform::http::Header>& headers,
              std::string_view body) override {
    std::function<Answer(const Request&)> answer;
    Request request{std::string(url), headers, std::string(body)};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      answer = answer_;
    }
    if (!answer) return std::unexpected(platform::Error{"no answer scripted", platform::ErrorKind::kSendFailed});
    return answer(request);
  }

  std::vector<Request> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::function<Answer(const Request&)> answer_;
  std::vector<Request> requests_;
};

}  // namespace brindle::test
