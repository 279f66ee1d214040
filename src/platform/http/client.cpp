#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/http/client.h"
#include "platform/http/gzip.h"
#include "platform/http/message.h"
#include "platform/http/transport.h"
#include "platform/http/url.h"
#include "platform/text/ascii.h"
#include "platform/text/outside_text.h"
#include "platform/version.h"

namespace brindle::platform::http {
namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void EraseHeader(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& header) { return text::EqualsIgnoringCase(header.name, name); });
}

// Follows redirects over a transport and decodes gzip bodies that it asked for itself.
class RedirectingClient final : public Client {
 public:
  RedirectingClient(Options options, Environment env)
      : options_(options), env_(std::move(env)), transport_(NewTransport(options_)) {}

  std::expected<Response, Error> Post(std::string_view url, const std::vector<Header>& headers,
                                      std::string_view body) override {
    auto parts = ParseUrl(url);
    if (!parts) return std::unexpected(parts.error());
    const Clock::time_point deadline = Clock::now() + options_.deadline;

    std::vector<Header> sent = headers;
    if (!FindHeader(sent, "User-Agent")) sent.push_back({"User-Agent", kUserAgent});
    const bool decode_gzip = !FindHeader(sent, "Accept-Encoding");
    if (decode_gzip) sent.push_back({"Accept-Encoding", "gzip"});

    std::string method = "POST";
    std::string current(url);
    int redirects = 0;
    while (true) {
      // After a redirect the URL is the server's, and the reason may quote the server (a Location,
      // a certificate's name in curl's text), so both reach a log line only through OutsideText.
      const auto fail = [&](ErrorKind kind, std::string_view reason) {
        return std::unexpected(Error{
            fmt::format("访问 {} 失败：{}", text::OutsideText(Quote(MaskUserInfo(current))), text::OutsideText(reason)),
            kind});
      };
      if (parts->scheme != "http" && parts->scheme != "https") {
        return fail(ErrorKind::kSendFailed, fmt::format("不支持协议 {}（只支持 http 和 https）", Quote(parts->scheme)));
      }
      if (parts->host.empty()) return fail(ErrorKind::kSendFailed, "URL 中没有主机名");
      if (Clock::now() >= deadline) return fail(ErrorKind::kSendFailed, DeadlineError(options_.deadline).message);
      if (!transport_) return fail(ErrorKind::kSendFailed, transport_.error().message);

      auto reply =
          (*transport_)->RoundTrip({method, current, *parts, sent, body, ChooseProxy(current, env_), deadline});
      if (!reply) return fail(reply.error().kind, reply.error().message);
      const Header* location = FindHeader(reply->headers, "Location");
      if (!IsRedirect(reply->status) || location == nullptr) {
        if (!decode_gzip) return std::move(*reply);
        auto decoded = Decode(std::move(*reply));
        if (!decoded) return fail(ErrorKind::kReadFailed, decoded.error().message);
        return std::move(*decoded);
      }
      if (redirects == options_.max_redirects) {
        return fail(ErrorKind::kSendFailed, fmt::format("已跟随 {} 次重定向，不再继续", options_.max_redirects));
      }
      ++redirects;
      std::string next = ResolveReference(current, location->value);
      auto next_parts = ParseUrl(next);
      if (!next_parts) {
        return fail(ErrorKind::kSendFailed,
                    fmt::format("应答头 Location 的值 {} 有误：{}", Quote(MaskUserInfo(location->value)),
                                next_parts.error().message));
      }
      if (reply->status != 307 && reply->status != 308) {
        // The body is dropped, and with it the header that describes it.
        method = "GET";
        body = {};
        EraseHeader(sent, "Content-Type");
      }
      current = std::move(next);
      parts = std::move(next_parts);
    }
  }

 private:
  std::expected<Response, Error> Decode(Response response) const {
    const Header* encoding = FindHeader(response.headers, "Content-Encoding");
    if (encoding == nullptr || !text::EqualsIgnoringCase(text::Trim(encoding->value, text::kSpaceAndTab), "gzip")) {
      return response;
    }
    if (!response.body.empty()) {
      auto inflated = Gunzip(response.body, options_.max_body_bytes);
      if (!inflated) return std::unexpected(inflated.error());
      response.body = std::move(*inflated);
    }
    EraseHeader(response.headers, "Content-Encoding");
    EraseHeader(response.headers, "Content-Length");
    return response;
  }

  const Options options_;
  const Environment env_;
  // A transport that could not be set up fails every request as an ordinary send failure.
  const std::expected<std::unique_ptr<Transport>, Error> transport_;
};

}  // namespace

std::expected<void, Error> CheckUrl(std::string_view url) {
  const auto parsed = ParseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

std::unique_ptr<Client> NewClient(Options options, Environment env) {
  return std::make_unique<RedirectingClient>(options, std::move(env));
}

Client& SharedClient() {
  static const std::unique_ptr<Client> shared = NewClient();
  return *shared;
}

}  // namespace brindle::platform::http
