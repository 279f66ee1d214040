/*
 * Keeps an access key fresh from a background thread and lets other threads read the latest one.
 * Run starts a loop that compares the clock with the stored renewal time; when that has passed,
 * GetMcAckkey requests a key, decodes the reply and stores key and renewal time under the mutex. A
 * failed request or decode leaves both untouched, so the old key stays readable and the next pass
 * tries again. A separate mutex guards the process-wide reference.
 */
#include "service/service.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/lib/tool/util.h"
#include "lib/json_reader.h"
#include "platform/log/fault.h"
#include "platform/log/logger.h"
#include "platform/sys/local_time.h"

namespace brindle::service {
namespace {

namespace log = platform::log;
using platform::Error;
using TimePoint = std::chrono::system_clock::time_point;

constexpr auto kPassInterval = std::chrono::seconds(10);
// Longer than the pass interval: a due renewal is noticed up to about 10 s late, which still
// leaves some seconds before the key runs out.
constexpr int64_t kRenewEarlySeconds = 15;

// The process-wide reference; a mutex rather than std::atomic<std::shared_ptr>, whose waiting
// is unreliable with the MinGW toolchain.
std::mutex current_mutex;
std::shared_ptr<Service> current_service;

// Local time; tm counts years from 1900 and months from 0, hence the additions.
std::string FormatExpiry(TimePoint when) {
  const std::tm local = platform::sys::LocalTime(when);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

// A null object at either level is not an error but yields the defaults, an empty key with a
// lifetime of 0; a field that cannot be read is an error.
std::expected<AclData, Error> DecodeAclData(const lib::json::Value& document) {
  AclData decoded;
  auto object = lib::json::ObjectFor(&document, "value of type AclData");
  if (!object) return std::unexpected(object.error());
  if (*object == nullptr) return decoded;
  auto data = lib::json::ObjectFor(lib::json::Member(**object, "data"), "field AclData.data of type AclKey");
  if (!data) return std::unexpected(data.error());
  if (*data == nullptr) return decoded;
  auto key = lib::json::StringField(**data, "acl_key", "AclData.data.acl_key");
  if (!key) return std::unexpected(key.error());
  auto expire = lib::json::Int64Field(**data, "expire", "AclData.data.expire");
  if (!expire) return std::unexpected(expire.error());
  decoded.Data = AclKey{std::move(*key), *expire};
  return decoded;
}

std::expected<AclData, Error> DecodeAclData(std::string_view body) {
  auto document = lib::json::Parse(body);
  if (!document) return std::unexpected(document.error());
  return DecodeAclData(*document);
}

// With now at 1000.7 s and expire 7200, the result is 1000 + 7200 - 15 = 8185 s. A lifetime of 0
// gives 985 s, already past, so the next pass fetches again.
TimePoint RenewalTime(TimePoint now, int64_t expire) {
  using std::chrono::seconds;
  // The range of whole seconds a time point can hold; a renewal time outside it is clamped.
  constexpr int64_t kLatest = std::chrono::floor<seconds>(TimePoint::max().time_since_epoch()).count();
  // Rounded inwards, like the upper limit, so that converting the clamped seconds back to the
  // clock's finer ticks cannot overflow.
  constexpr int64_t kEarliest = std::chrono::ceil<seconds>(TimePoint::min().time_since_epoch()).count();
  const int64_t now_seconds = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  int64_t renewal = 0;
  // The subtraction runs only if the addition succeeded. On overflow the sign of expire tells
  // which end was crossed.
  if (__builtin_add_overflow(now_seconds, expire, &renewal) ||
      __builtin_sub_overflow(renewal, kRenewEarlySeconds, &renewal)) {
    renewal = expire > 0 ? kLatest : kEarliest;
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(std::clamp(renewal, kEarliest, kLatest))));
}

// The constructor is private, so std::make_shared could not call it.
std::shared_ptr<Service> Service::New(std::string token, std::string mcAddr, std::string mcSecret, std::string mcApi,
                                      Surroundings surroundings) {
  return std::shared_ptr<Service>(new Service(std::move(token), std::move(mcAddr), std::move(mcSecret),
                                              std::move(mcApi), std::move(surroundings)));
}

// The clock is chosen from the member, as the parameter has been moved from by then; surroundings_
// must therefore stay declared before clock_. The clock and transport are borrowed and must
// outlive the service.
Service::Service(std::string token, std::string mcAddr, std::string mcSecret, std::string mcApi,
                 Surroundings surroundings)
    : mcAddr(std::move(mcAddr)),
      mcSecret(std::move(mcSecret)),
      mcApi(std::move(mcApi)),
      surroundings_(std::move(surroundings)),
      clock_(surroundings_.clock ? *surroundings_.clock : log::SystemClock()),
      token(std::move(token)) {}

// The loop uses this object's members, so it has to end before they are destroyed. The stop
// request interrupts the wait between passes, but a refresh already under way is waited for.
Service::~Service() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

// The thread captures a plain this, so it does not keep the service alive; the destructor ends it.
// Call this once per service, because mc is used without a lock.
void Service::Run() {
  loop_ = std::jthread([this](std::stop_token stop) {
    try {
      Loop(stop);
    } catch (...) {
      // Only the wait itself can get here; without it the loop cannot pace its passes.
      log::LogCurrentFault(log::Level::Critical, "the ACL key refresher stopped");
    }
  });
}

void Service::Loop(std::stop_token stop) {
  do {
    // A fault in one pass must not end the refresher: the next pass comes 10 s later as usual.
    try {
      // The renewal time starts at the earliest time point, so the first pass fetches at once,
      // before any wait.
      if (clock_.Now() > GetAclKeyExpire()) GetMcAckkey();
    } catch (...) {
      log::LogCurrentFault(log::Level::Critical, "ACL key refresh failed");
    }
  } while (clock_.WaitUntil(clock_.Now() + kPassInterval, stop));
}

void Service::GetMcAckkey() {
  if (!mc) {
    // The address is given a trailing slash only if it lacks one.
    mc = lib::NewMc(mcAddr.ends_with('/') ? mcAddr : mcAddr + "/", mcSecret);
    mc->transport = surroundings_.transport;
  }

  // An unreadable address file is logged but does not stop the refresh; the request then carries
  // an empty addr. The token is read anew each time, so SetToken takes effect from the next
  // refresh.
  auto addr = tool::GetFileContents(tool::JoinPath(surroundings_.root, "runtime/addr"));
  if (!addr) log::Error("获取竹影本地地址出错：{}", addr.error());
  const lib::Params params{{"addr", addr.value_or("")}, {"token", GetToken()}, {"memo", surroundings_.memo}};

  auto reply = mc->Api(mcApi, params);
  if (!reply) {
    log::Error("MC请求失败：{}", reply.error());
    return;
  }
  auto acl = DecodeAclData(reply->document);
  if (!acl) {
    log::Error("MC返回结果不正确：{}", reply->body);
    return;
  }
  // The lifetime counts from the moment the reply has been decoded, not from when the request was
  // sent. All slow work is done before the lock, which covers just two assignments.
  const TimePoint renewal = RenewalTime(clock_.Now(), acl->Data.Expire);
  {
    std::lock_guard lock(mutex_);
    aclKey = std::move(acl->Data.AclKey);
    aclKeyExpire = renewal;
  }
  log::Informational("登录acl key 获取成功，新key有效期至：{}", FormatExpiry(renewal));
}

// Returns a copy, so the caller's string is unaffected by a later refresh; it is empty until a key
// has been stored.
std::string Service::GetAclKey() const {
  std::lock_guard lock(mutex_);
  return aclKey;
}

std::string Service::GetToken() const {
  std::lock_guard lock(mutex_);
  return token;
}

void Service::SetToken(std::string new_token) {
  std::lock_guard lock(mutex_);
  token = std::move(new_token);
}

TimePoint Service::GetAclKeyExpire() const {
  std::lock_guard lock(mutex_);
  return aclKeyExpire;
}

// The returned pointer shares ownership, so the service stays alive for the caller even if
// SetCurrent replaces it meanwhile.
std::shared_ptr<Service> Current() {
  std::lock_guard lock(current_mutex);
  return current_service;
}

void SetCurrent(std::shared_ptr<Service> service) {
  std::lock_guard lock(current_mutex);
  current_service = std::move(service);
}

}  // namespace brindle::service
