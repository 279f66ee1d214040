#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  // Repeated occurrences go as well, whereas FindHeader reports just the first one.
  std::erase_if(headers, [&](const Header& header) { return text::EqualsIgnoringCase(header.name, name); });
}

// One request as it goes out, changed by each redirect that it follows.
struct Hop {
  std::string method = "POST";
  std::string url;
  Url parts;
  std::vector<Header> headers;
  std::string_view body;
};

// The caller's headers with the client's defaults: its User-Agent, and gzip when the caller does
// not choose the encoding itself.
std::vector<Header> HeadersToSend(const std::vector<Header>& headers, bool decode_gzip) {
  std::vector<Header> sent = headers;
  if (!FindHeader(sent, "User-Agent")) sent.push_back({"User-Agent", kUserAgent});
  if (decode_gzip) sent.push_back({"Accept-Encoding", "gzip"});
  return sent;
}

// The failure of a request to the hop's URL. After a redirect the URL is the server's, and the
// reason may quote the server (a Location, a certificate's name in curl's text), so both reach a
// log line only through OutsideText.
std::unexpected<Error> Failed(const Hop& hop, ErrorKind kind, std::string_view reason) {
  return std::unexpected(
      Error{fmt::format("访问 {} 失败：{}", text::OutsideText(Quote(MaskUserInfo(hop.url))), text::OutsideText(reason)),
            kind});
}

// Moves the hop to where a redirect points. Only 307 and 308 repeat the method and the body;
// the others become a GET without a body, and without the header that describes it.
std::expected<void, std::string> Redirect(Hop& hop, int status, std::string_view location) {
  std::string next = ResolveReference(hop.url, location);
  auto next_parts = ParseUrl(next);
  if (!next_parts) {
    return std::unexpected(
        fmt::format("应答头 Location 的值 {} 有误：{}", Quote(MaskUserInfo(location)), next_parts.error().message));
  }
  if (status != 307 && status != 308) {
    hop.method = "GET";
    hop.body = {};
    EraseHeader(hop.headers, "Content-Type");
  }
  hop.url = std::move(next);
  hop.parts = std::move(*next_parts);
  return {};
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
    const bool decode_gzip = !FindHeader(headers, "Accept-Encoding");
    Hop hop{.url = std::string(url),
            .parts = std::move(*parts),
            .headers = HeadersToSend(headers, decode_gzip),
            .body = body};
    for (int redirects = 0;; ++redirects) {
      if (auto refused = RefusalBeforeSending(hop, deadline)) return Failed(hop, ErrorKind::kSendFailed, *refused);
      auto reply = (*transport_)
                       ->RoundTrip({hop.method, hop.url, hop.parts, hop.headers, hop.body, ChooseProxy(hop.url, env_),
                                    deadline});
      if (!reply) return Failed(hop, reply.error().kind, reply.error().message);
      const Header* location = FindHeader(reply->headers, "Location");
      if (!IsRedirect(reply->status) || location == nullptr) return Finish(hop, std::move(*reply), decode_gzip);
      if (redirects == options_.max_redirects) {
        return Failed(hop, ErrorKind::kSendFailed, fmt::format("已跟随 {} 次重定向，不再继续", options_.max_redirects));
      }
      if (auto moved = Redirect(hop, reply->status, location->value); !moved) {
        return Failed(hop, ErrorKind::kSendFailed, moved.error());
      }
    }
  }

 private:
  // Why the hop cannot be sent, if it cannot: a scheme or host the client does not serve, a
  // deadline already past, or a transport that could not be set up.
  std::optional<std::string> RefusalBeforeSending(const Hop& hop, Clock::time_point deadline) const {
    if (hop.parts.scheme != "http" && hop.parts.scheme != "https") {
      return fmt::format("不支持协议 {}（只支持 http 和 https）", Quote(hop.parts.scheme));
    }
    if (hop.parts.host.empty()) return "URL 中没有主机名";
    if (Clock::now() >= deadline) return DeadlineError(options_.deadline).message;
    if (!transport_) return transport_.error().message;
    return std::nullopt;
  }

  // The final reply, decoded when the client asked for gzip itself.
  std::expected<Response, Error> Finish(const Hop& hop, Response reply, bool decode_gzip) const {
    if (!decode_gzip) return reply;
    auto decoded = Decode(std::move(reply));
    if (!decoded) return Failed(hop, ErrorKind::kReadFailed, decoded.error().message);
    return decoded;
  }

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
