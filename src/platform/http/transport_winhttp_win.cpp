#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/body_room.h"
#include "platform/http/transport.h"
#include "platform/http/winhttp_proxy.h"
#include "platform/sys/errors/windows_error.h"
#include "platform/text/ascii.h"
#include "platform/version.h"

namespace brindle::platform::http {
namespace {

using sys::Utf8FromWide;
using sys::WideFromUtf8;

// Closing fails only for a handle that is not one, which nothing here could mend.
struct HandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;
// A session stays open while a request made on it runs, even when a newer one has replaced it.
using SharedHandle = std::shared_ptr<void>;

// WinHTTP's own messages are in winhttp.dll, not in the system's table; Wine has none at all, so
// the common ones are ours.
std::string WinHttpMessage(DWORD code) {
  if (auto text = sys::FormattedMessage(code, GetModuleHandleW(L"winhttp.dll"))) return *text;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "操作超时";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "无法解析服务器的名称或地址";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "无法与服务器建立连接";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "与服务器的连接被重置或中断";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "服务器返回的应答无效或无法识别";
    case ERROR_WINHTTP_SECURE_FAILURE: return "发生安全错误";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "安全通道支持出现错误";
    default: return sys::WindowsErrorMessage(code);
  }
}

// "<what failed>：<WinHTTP's text>（错误码 <code>）".
std::string StepFailureText(std::string_view what, DWORD code) {
  return fmt::format("{}：{}（错误码 {}）", what, WinHttpMessage(code), code);
}

DWORD Milliseconds(Clock::duration duration) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
  return static_cast<DWORD>(std::clamp<decltype(ms)>(ms, 1, 0x7fffffff));
}

std::vector<Header> ParseRawHeaders(std::wstring_view raw) {
  std::vector<Header> headers;
  bool status_line = true;
  while (!raw.empty()) {
    const std::size_t end = std::min(raw.find(L"\r\n"), raw.size());
    const std::string line = Utf8FromWide(raw.substr(0, end));
    raw.remove_prefix(std::min(end + 2, raw.size()));
    if (std::exchange(status_line, false)) continue;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers.push_back(
        {line.substr(0, colon), std::string(text::Trim(std::string_view(line).substr(colon + 1), text::kSpaceAndTab))});
  }
  return headers;
}

Clock::duration Remaining(Clock::time_point deadline) { return deadline - Clock::now(); }

bool Expired(Clock::time_point deadline) { return Remaining(deadline) <= Clock::duration::zero(); }

// One WinHTTP session per proxy choice, reused so that WinHTTP's own pool keeps connections open.
// Redirects, proxies and decoding are done by this module, never by WinHTTP or the system settings.
class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(const Options& options) : options_(options) {}

  std::expected<Response, Error> RoundTrip(const Exchange& exchange) override {
    if (Expired(exchange.deadline)) return std::unexpected(DeadlineError(options_.deadline));
    auto opened = Open(exchange);
    if (!opened) return std::unexpected(opened.error());
    auto response = SendAndReadHead(opened->request.get(), exchange);
    if (!response) return std::unexpected(response.error());
    if (auto read = ReadBody(opened->request.get(), exchange.deadline, *response); !read) {
      return std::unexpected(read.error());
    }
    Touch(opened->proxy_key);
    response->body.shrink_to_fit();
    return response;
  }

 private:
  struct CachedSession {
    SharedHandle handle;
    Clock::time_point last_used;
  };

  // A request made ready on a connection of its proxy's session; the handles close in reverse order.
  struct OpenRequest {
    std::string proxy_key;
    std::optional<WinHttpProxy> proxy;
    SharedHandle session;
    UniqueHandle connection;
    UniqueHandle request;
  };

  // A WinHTTP failure of the step that `what` names; a timeout at the deadline is the deadline's failure.
  std::unexpected<Error> Fail(const char* what, DWORD code, ErrorKind kind, Clock::time_point deadline) const {
    if (code == ERROR_WINHTTP_TIMEOUT && Remaining(deadline) < std::chrono::milliseconds(100)) {
      return std::unexpected(DeadlineError(options_.deadline, kind));
    }
    return std::unexpected(Error{StepFailureText(what, code), kind});
  }

  // Opens the request on its proxy's session, with the proxy's credentials and WinHTTP's own
  // redirects turned off; nothing is sent yet.
  std::expected<OpenRequest, Error> Open(const Exchange& exchange) {
    OpenRequest opened;
    if (exchange.proxy) {
      auto parsed = ParseWinHttpProxy(*exchange.proxy);
      if (!parsed) return std::unexpected(parsed.error());
      opened.proxy = std::move(*parsed);
    }
    // One session per proxy URL, so that what WinHTTP keeps of one proxy's credentials stays there.
    opened.proxy_key = exchange.proxy.value_or("");
    auto session = Session(opened.proxy_key, opened.proxy ? opened.proxy->host_port : std::string());
    if (!session) return std::unexpected(session.error());
    opened.session = std::move(*session);
    const Url& url = exchange.parts;
    unsigned port = 0;
    const std::string port_text = url.PortOrDefault();
    if (std::from_chars(port_text.data(), port_text.data() + port_text.size(), port).ec != std::errc() || port == 0 ||
        port > 65535) {
      return std::unexpected(Error{fmt::format("端口 {} 无效", Quote(port_text)), ErrorKind::kSendFailed});
    }
    const std::string host = url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]";
    opened.connection.reset(
        WinHttpConnect(opened.session.get(), WideFromUtf8(host).c_str(), static_cast<INTERNET_PORT>(port), 0));
    if (!opened.connection) {
      return Fail("WinHttpConnect 失败", GetLastError(), ErrorKind::kSendFailed, exchange.deadline);
    }
    const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                        (url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    opened.request.reset(WinHttpOpenRequest(opened.connection.get(), WideFromUtf8(exchange.method).c_str(),
                                            WideFromUtf8(url.target).c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!opened.request) {
      return Fail("WinHttpOpenRequest 失败", GetLastError(), ErrorKind::kSendFailed, exchange.deadline);
    }
    HINTERNET handle = opened.request.get();
    // Basic, which curl sends unasked; Wine's WinHTTP sends it only in answer to a 407 challenge.
    const std::optional<WinHttpProxy>& proxy = opened.proxy;
    if (proxy && proxy->HasCredentials() &&
        !WinHttpSetCredentials(handle, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               WideFromUtf8(proxy->user).c_str(), WideFromUtf8(proxy->password).c_str(), nullptr)) {
      return Fail("为代理设置凭据（WinHttpSetCredentials）失败", GetLastError(), ErrorKind::kSendFailed,
                  exchange.deadline);
    }

    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof(no_redirects)) &&
        !WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof(never))) {
      return Fail("关闭 WinHTTP 自带的重定向（WinHttpSetOption）失败", GetLastError(), ErrorKind::kSendFailed,
                  exchange.deadline);
    }
    return opened;
  }

  // Sends the request with its headers and body and waits for the reply head; the response comes
  // back with its status and headers.
  std::expected<Response, Error> SendAndReadHead(HINTERNET handle, const Exchange& exchange) {
    const Clock::time_point deadline = exchange.deadline;
    // WinHTTP has no handshake limit of its own: each send and receive of the handshake is bounded
    // by tls_timeout, the name lookup and the connect by connect_timeout.
    const DWORD connect_ms = std::min(Milliseconds(options_.connect_timeout), Milliseconds(Remaining(deadline)));
    const DWORD tls_ms = std::min(Milliseconds(options_.tls_timeout), Milliseconds(Remaining(deadline)));
    // Some WinHTTP versions (Wine's) wait for the reply head inside WinHttpSendRequest, so its
    // limit is set before sending.
    DWORD head_ms = Milliseconds(Remaining(deadline));
    if (!WinHttpSetTimeouts(handle, static_cast<int>(connect_ms), static_cast<int>(connect_ms),
                            static_cast<int>(tls_ms), static_cast<int>(tls_ms)) ||
        !WinHttpSetOption(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof(head_ms))) {
      return Fail("WinHttpSetTimeouts 失败", GetLastError(), ErrorKind::kSendFailed, deadline);
    }
    for (std::size_t i = 0; i < exchange.headers.size(); ++i) {
      const Header& header = exchange.headers[i];
      const bool first =
          std::none_of(exchange.headers.begin(), exchange.headers.begin() + static_cast<std::ptrdiff_t>(i),
                       [&](const Header& earlier) { return text::EqualsIgnoringCase(earlier.name, header.name); });
      const std::wstring line = WideFromUtf8(header.name + ": " + header.value);
      const DWORD mode = WINHTTP_ADDREQ_FLAG_ADD | (first && !header.value.empty() ? WINHTTP_ADDREQ_FLAG_REPLACE : 0);
      if (!WinHttpAddRequestHeaders(handle, line.c_str(), static_cast<DWORD>(line.size()), mode)) {
        return Fail("WinHttpAddRequestHeaders 失败", GetLastError(), ErrorKind::kSendFailed, deadline);
      }
    }

    const auto body_size = static_cast<DWORD>(exchange.body.size());
    if (!WinHttpSendRequest(handle, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            body_size == 0 ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(exchange.body.data()),
                            body_size, body_size, 0)) {
      return Fail("WinHttpSendRequest 失败", GetLastError(), ErrorKind::kSendFailed, deadline);
    }
    if (Expired(deadline)) return std::unexpected(DeadlineError(options_.deadline));
    if (!BoundReceive(handle, Remaining(deadline))) {
      return Fail("设置接收超时（WinHttpSetOption）失败", GetLastError(), ErrorKind::kSendFailed, deadline);
    }
    if (!WinHttpReceiveResponse(handle, nullptr)) {
      return Fail("WinHttpReceiveResponse 失败", GetLastError(), ErrorKind::kSendFailed, deadline);
    }
    return ReadHead(handle, deadline);
  }

  // The status and headers of a reply head that has arrived.
  std::expected<Response, Error> ReadHead(HINTERNET handle, Clock::time_point deadline) const {
    Response response;
    DWORD status = 0;
    DWORD status_size = sizeof(status);
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX)) {
      return Fail("WinHttpQueryHeaders 失败", GetLastError(), ErrorKind::kSendFailed, deadline);
    }
    response.status = static_cast<int>(status);
    // Asked without a buffer, WinHTTP fails with the size it needs; any other outcome is the error.
    DWORD raw_size = 0;
    if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &raw_size, WINHTTP_NO_HEADER_INDEX)) {
      return std::unexpected(
          Error{"查询应答头长度（WinHttpQueryHeaders）时未给缓冲区却意外成功", ErrorKind::kSendFailed});
    }
    if (const DWORD code = GetLastError(); code != ERROR_INSUFFICIENT_BUFFER) {
      return Fail("查询应答头长度（WinHttpQueryHeaders）失败", code, ErrorKind::kSendFailed, deadline);
    }
    std::wstring raw(raw_size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                             &raw_size, WINHTTP_NO_HEADER_INDEX)) {
      return Fail("WinHttpQueryHeaders 失败", GetLastError(), ErrorKind::kSendFailed, deadline);
    }
    raw.resize(raw_size / sizeof(wchar_t));
    response.headers = ParseRawHeaders(raw);
    return response;
  }

  // Reads the body into response, as far as the cap allows and the deadline lets it.
  std::expected<void, Error> ReadBody(HINTERNET handle, Clock::time_point deadline, Response& response) const {
    const std::optional<std::uint64_t> declared = DeclaredLength(response.headers);
    if (declared) {
      if (auto room = CheckBodyCap(0, *declared, options_.max_body_bytes); !room) return room;
      ReserveStatedSize(response.body, *declared, options_.max_body_bytes);
    }
    while (true) {
      if (Expired(deadline)) return std::unexpected(DeadlineError(options_.deadline, ErrorKind::kReadFailed));
      if (!BoundReceive(handle, Remaining(deadline))) {
        return Fail("设置接收超时（WinHttpSetOption）失败", GetLastError(), ErrorKind::kReadFailed, deadline);
      }
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(handle, &available)) {
        return Fail("WinHttpQueryDataAvailable 失败", GetLastError(), ErrorKind::kReadFailed, deadline);
      }
      if (available == 0) break;
      if (auto room = CheckBodyCap(response.body.size(), available, options_.max_body_bytes); !room) return room;
      const std::size_t old_size = response.body.size();
      ReserveToAppend(response.body, available, options_.max_body_bytes);
      response.body.resize(old_size + available);
      DWORD read = 0;
      if (!WinHttpReadData(handle, response.body.data() + old_size, available, &read)) {
        return Fail("WinHttpReadData 失败", GetLastError(), ErrorKind::kReadFailed, deadline);
      }
      response.body.resize(old_size + read);
    }
    // Some WinHTTP versions end a body cut short by the peer as if it were complete.
    if (const Header* length = FindHeader(response.headers, "Content-Length")) {
      if (length->value != std::to_string(response.body.size())) {
        return std::unexpected(Error{
            fmt::format("连接在收到 {} 字节正文后关闭，而应答头声明为 {} 字节", response.body.size(), length->value),
            ErrorKind::kReadFailed});
      }
    }
    return {};
  }

  static bool BoundReceive(HINTERNET request, Clock::duration remaining) {
    DWORD ms = Milliseconds(remaining);
    return WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &ms, sizeof(ms)) &&
           WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &ms, sizeof(ms));
  }

  // The session for a proxy choice ("" for none) that names the proxy server ("host:port", "" for
  // none); one idle past max_idle is replaced, which drops its pooled connections.
  std::expected<SharedHandle, Error> Session(const std::string& proxy, const std::string& proxy_server) {
    std::lock_guard lock(mutex_);
    CachedSession& cached = sessions_[proxy];
    if (cached.handle && Clock::now() - cached.last_used <= options_.max_idle) {
      cached.last_used = Clock::now();
      return cached.handle;
    }
    const std::wstring proxy_name = WideFromUtf8(proxy_server);
    UniqueHandle session(WinHttpOpen(WideFromUtf8(kUserAgent).c_str(),
                                     proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                     proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy_name.c_str(),
                                     WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return std::unexpected(SessionError("WinHttpOpen 失败", GetLastError()));
    // Systems without TLS 1.3 in WinHTTP reject its flag, so TLS 1.2 alone is the fallback; without
    // either, the system's defaults could include older protocols, so no request is sent.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
        return std::unexpected(SessionError("无法将 TLS 版本限定为 1.2 及以上（WinHttpSetOption）", GetLastError()));
      }
    }
    // HTTP/2 is only an offer: a WinHTTP that does not know the option (before Windows 10 1607) or
    // the flag speaks HTTP/1.1, which is no failure. Any other refusal (a bad handle, no memory)
    // means the session itself is in trouble, and that error is the one to report.
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof(http2))) {
      const DWORD code = GetLastError();
      if (code != ERROR_WINHTTP_INVALID_OPTION && code != ERROR_INVALID_PARAMETER) {
        return std::unexpected(SessionError("启用 HTTP/2（WinHttpSetOption）失败", code));
      }
    }
    cached = {SharedHandle(session.release(), HandleCloser()), Clock::now()};
    return cached.handle;
  }

  static Error SessionError(std::string_view what, DWORD code) {
    return Error{StepFailureText(what, code), ErrorKind::kSendFailed};
  }

  void Touch(const std::string& proxy) {
    std::lock_guard lock(mutex_);
    sessions_[proxy].last_used = Clock::now();
  }

  const Options options_;
  std::mutex mutex_;
  std::map<std::string, CachedSession> sessions_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, Error> NewTransport(const Options& options) {
  return std::make_unique<WinHttpTransport>(options);
}

}  // namespace brindle::platform::http
