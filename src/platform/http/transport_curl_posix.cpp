#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <new>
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

std::string_view TrimLine(std::string_view text) { return text::Trim(text, " \t\r\n"); }

// What the callbacks collect during one transfer.
struct Transfer {
  std::size_t max_body_bytes = 0;
  Response response;
  bool head_complete = false;  // the final (non-1xx) head has arrived
  bool body_started = false;
  bool body_too_large = false;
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

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::string& body = transfer.response.body;
  const std::size_t bytes = size * count;
  if (!transfer.body_started) {
    transfer.body_started = true;
    const std::optional<std::uint64_t> declared = DeclaredLength(transfer.response.headers);
    if (declared && *declared > transfer.max_body_bytes) {
      transfer.body_too_large = true;
      return 0;
    }
    if (declared) ReserveStatedSize(body, *declared, transfer.max_body_bytes);
  }
  if (body.size() + bytes > transfer.max_body_bytes) {
    transfer.body_too_large = true;
    return 0;  // any short count makes curl stop with CURLE_WRITE_ERROR
  }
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
  return static_cast<long>(std::max<Clock::rep>(
      1, std::chrono::ceil<std::chrono::milliseconds>(duration).count()));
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

// One easy handle reused for every request, so its connection cache keeps connections open. An
// easy handle serves one transfer at a time; the refresher makes one call at a time anyway.
class CurlTransport final : public Transport {
 public:
  static std::expected<std::unique_ptr<Transport>, platform::Error> New(const Options& options) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
      return std::unexpected(platform::Error{fmt::format("无法初始化 libcurl：{}", curl_easy_strerror(global))});
    }
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) return std::unexpected(platform::Error{"无法初始化 libcurl：curl_easy_init 失败"});
    return std::unique_ptr<Transport>(new CurlTransport(options, std::move(easy)));
  }

  std::expected<Response, Failure> RoundTrip(const Exchange& exchange) override {
    if (!turn_.TakeBefore(exchange.deadline)) return std::unexpected(DeadlineFailure(options_.deadline));
    struct GiveBack {
      TransferTurn& turn;
      ~GiveBack() { turn.Give(); }
    } give_back{turn_};
    const Clock::duration remaining = exchange.deadline - Clock::now();
    if (remaining <= Clock::duration::zero()) return std::unexpected(DeadlineFailure(options_.deadline));

    CURL* easy = easy_.get();
    curl_easy_reset(easy);  // keeps the connection, DNS and TLS session caches
    const HeaderList headers = BuildHeaderList(exchange.headers);
    Transfer transfer;
    transfer.max_body_bytes = options_.max_body_bytes;
    char error_text[CURL_ERROR_SIZE] = {};
    const std::string url(exchange.url);
    const std::string proxy = exchange.proxy.value_or("");

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string keeps curl from reading the proxy variables itself.
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // curl's connect phase includes the TLS handshake and has no separate limit for it, so the
    // two allowances are added.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     std::min(Milliseconds(options_.connect_timeout + options_.tls_timeout), Milliseconds(remaining)));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, Milliseconds(remaining));
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.max_idle.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    if (exchange.method == "POST") {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(exchange.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, exchange.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

    const CURLcode code = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    if (code == CURLE_OK) {
      transfer.response.body.shrink_to_fit();
      return std::move(transfer.response);
    }
    if (transfer.body_too_large) return std::unexpected(BodyTooLargeFailure(options_.max_body_bytes));
    // curl keeps time by its own clock and may give up a moment before the deadline by ours.
    if (code == CURLE_OPERATION_TIMEDOUT && exchange.deadline - Clock::now() < std::chrono::milliseconds(100)) {
      return std::unexpected(
          DeadlineFailure(options_.deadline, transfer.head_complete ? ErrorKind::Read : ErrorKind::Send));
    }
    std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    // curl's text for a failed connect omits the system's reason ("Connection refused").
    long os_error = 0;
    if (code == CURLE_COULDNT_CONNECT) curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
    if (os_error != 0) {
      const std::string reason = std::generic_category().message(static_cast<int>(os_error));
      if (message.find(reason) == std::string::npos) message += " (" + reason + ")";
    }
    return std::unexpected(Failure{transfer.head_complete ? ErrorKind::Read : ErrorKind::Send, std::move(message)});
  }

 private:
  CurlTransport(const Options& options, std::unique_ptr<CURL, EasyCleanup> easy)
      : options_(options), easy_(std::move(easy)) {}

  const Options options_;
  TransferTurn turn_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
};

}  // namespace

std::expected<std::unique_ptr<Transport>, platform::Error> NewTransport(const Options& options) {
  return CurlTransport::New(options);
}

}  // namespace brindle::platform::http
