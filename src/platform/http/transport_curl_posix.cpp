#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>

#include "platform/http/body_room.h"
#include "platform/http/transport.h"
#include "platform/text/ascii.h"

namespace brindle::platform::http {
namespace {

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListCleanup>;

std::string_view TrimLine(std::string_view text) { return text::Trim(text, text::kSpaceTabAndLineEnds); }

// What the callbacks and curl's error buffer collect during one transfer.
struct Transfer {
  std::size_t max_body_bytes = 0;
  Response response;
  bool head_complete = false;  // the final (non-1xx) head has arrived
  bool body_started = false;
  std::optional<Error> body_over_cap;
  std::array<char, CURL_ERROR_SIZE> error_text = {};
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const std::string_view text = TrimLine(line);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx head or a proxy's answer came before, so start over.
    transfer.response.headers.clear();
    const std::string_view code = text.substr(std::min(text.find(' '), text.size() - 1) + 1, 3);
    transfer.response.status = 0;
    std::from_chars(code.data(), code.data() + code.size(), transfer.response.status);
  } else if (text.empty()) {
    transfer.head_complete = transfer.response.status >= 200;
  } else if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    transfer.response.headers.push_back(
        {std::string(TrimLine(text.substr(0, colon))), std::string(TrimLine(text.substr(colon + 1)))});
  }
  return size * count;
}

// Whether the body may grow by `more` bytes; when not, the transfer keeps the error.
bool Fits(Transfer& transfer, std::uint64_t more) {
  auto room = CheckBodyCap(transfer.response.body.size(), more, transfer.max_body_bytes);
  if (!room) transfer.body_over_cap = std::move(room.error());
  return room.has_value();
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string& body = transfer.response.body;
  const std::size_t bytes = size * count;
  if (!transfer.body_started) {
    transfer.body_started = true;
    const std::optional<std::uint64_t> declared = DeclaredLength(transfer.response.headers);
    if (declared && !Fits(transfer, *declared)) return 0;
    if (declared) ReserveStatedSize(body, *declared, transfer.max_body_bytes);
  }
  if (!Fits(transfer, bytes)) return 0;  // any short count makes curl stop with CURLE_WRITE_ERROR
  ReserveToAppend(body, bytes, transfer.max_body_bytes);
  body.append(data, bytes);
  return bytes;
}

HeaderList BuildHeaderList(const std::vector<Header>& headers) {
  HeaderList list;
  const auto add = [&](const std::string& line) {
    curl_slist* appended = curl_slist_append(list.get(), line.c_str());
    if (appended == nullptr) throw std::bad_alloc();
    static_cast<void>(list.release());
    list.reset(appended);
  };
  for (const Header& header : headers) {
    // "Name;" is curl's way to send a header with an empty value; "Name:" would remove it.
    add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  // curl adds these by its own choice; empty values remove them unless the caller gave them.
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!FindHeader(headers, name)) add(std::string(name) + ":");
  }
  return list;
}

long Milliseconds(Clock::duration duration) {
  return static_cast<long>(std::max<Clock::rep>(1, std::chrono::ceil<std::chrono::milliseconds>(duration).count()));
}

// Lets one transfer at a time use the easy handle; a caller waits for its turn no longer than its
// request's deadline. No lock is held during the transfer itself.
class TransferTurn {
 public:
  bool TakeBefore(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }

  void Give() {
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool busy_ = false;
};

// Gives a turn that TakeBefore granted back when the transfer is over, however it ends.
struct HeldTurn {
  TransferTurn& turn;
  ~HeldTurn() { turn.Give(); }
};

// One easy handle reused for every request, so its connection cache keeps connections open. An
// easy handle serves one transfer at a time; the refresher makes one call at a time anyway.
class CurlTransport final : public Transport {
 public:
  static std::expected<std::unique_ptr<Transport>, Error> New(const Options& options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
      return std::unexpected(Error{fmt::format("无法初始化 libcurl：{}", curl_easy_strerror(global))});
    }
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) return std::unexpected(Error{"无法初始化 libcurl：curl_easy_init 失败"});
    return std::unique_ptr<Transport>(new CurlTransport(options, std::move(easy)));
  }

  std::expected<Response, Error> RoundTrip(const Exchange& exchange) override {
    if (!turn_.TakeBefore(exchange.deadline)) return std::unexpected(DeadlineError(options_.deadline));
    const HeldTurn held{turn_};
    const Clock::duration remaining = exchange.deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return std::unexpected(DeadlineError(options_.deadline));

    CURL* easy = easy_.get();
    curl_easy_reset(easy);  // keeps the connection, DNS and TLS session caches
    const HeaderList headers = BuildHeaderList(exchange.headers);
    Transfer transfer;
    transfer.max_body_bytes = options_.max_body_bytes;
    AimAt(easy, exchange);
    RequireTls(easy);
    LimitTime(easy, remaining);
    SetRequest(easy, exchange, headers);
    CollectInto(easy, transfer);

    const CURLcode code = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (code != CURLE_OK) return std::unexpected(TransferError(code, transfer, exchange.deadline));
    transfer.response.body.shrink_to_fit();
    return std::move(transfer.response);
  }

 private:
  CurlTransport(const Options& options, std::unique_ptr<CURL, EasyCleanup> easy)
      : options_(options), easy_(std::move(easy)) {}

  // The URL and the proxy (curl keeps copies of both), http and https only, without curl's own
  // redirects or signals.
  static void AimAt(CURL* easy, const Exchange& exchange) {
    curl_easy_setopt(easy, CURLOPT_URL, std::string(exchange.url).c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string keeps curl from reading the proxy variables itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, exchange.proxy.value_or("").c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }

  // HTTP/2 where TLS offers it, TLS 1.2 or later, and a certificate that names the host.
  static void RequireTls(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  }

  // The connect limit, the time left before the deadline, and the age past which a pooled
  // connection is not reused.
  void LimitTime(CURL* easy, Clock::duration remaining) const {
    // curl's connect phase includes the TLS handshake and has no separate limit for it, so the
    // two allowances are added.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(Milliseconds(options_.connect_timeout + options_.tls_timeout), Milliseconds(remaining)));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Milliseconds(remaining));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle.count()));
  }

  // The headers, the method and, for a POST, the body, which curl reads from the exchange.
  static void SetRequest(CURL* easy, const Exchange& exchange, const HeaderList& headers) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    if (exchange.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, exchange.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
  }

  // The reply head, body and curl's error text go into transfer.
  static void CollectInto(CURL* easy, Transfer& transfer) {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text.data());
  }

  // The error of a transfer that curl ended with code: a read failure once the reply head has
  // arrived, a send failure before.
  Error TransferError(CURLcode code, const Transfer& transfer, Clock::time_point deadline) const {
    if (transfer.body_over_cap) return *transfer.body_over_cap;
    const ErrorKind kind = transfer.head_complete ? ErrorKind::kReadFailed : ErrorKind::kSendFailed;
    // curl keeps time by its own clock and may give up a moment before the deadline by ours.
    if (code == CURLE_OPERATION_TIMEDOUT && deadline - Clock::now() < std::chrono::milliseconds(100)) {
      return DeadlineError(options_.deadline, kind);
    }
    std::string message = transfer.error_text[0] != '\0' ? transfer.error_text.data() : curl_easy_strerror(code);
    // curl's text for a failed connect omits the system's reason ("Connection refused").
    long os_error = 0;
    if (code == CURLE_COULDNT_CONNECT) curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &os_error);
    if (os_error != 0) {
      const std::string reason = std::generic_category().message(static_cast<int>(os_error));
      if (message.find(reason) == std::string::npos) message += " (" + reason + ")";
    }
    return Error{std::move(message), kind};
  }

  const Options options_;
  TransferTurn turn_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, Error> NewTransport(const Options& options) {
  return CurlTransport::New(options);
}

}  // namespace brindle::platform::http
