#include "agent/key_refresher.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "agent/address_watch.h"
#include "agent/mc_log_text.h"
#include "agent/runtime_dir.h"
#include "platform/log/fault.h"
#include "platform/log/logger.h"
#include "platform/sys/files/file.h"
#include "platform/sys/time/local_time.h"

namespace brindle::agent {
namespace {

namespace log = platform::log;
using TimePoint = std::chrono::system_clock::time_point;

constexpr auto kPassInterval = std::chrono::seconds(10);
constexpr int64_t kRenewEarlySeconds = 15;

// Generations come from one counter for the whole process, so an answer cached under a generation can
// only have been built from that one refresher's key and token.
std::uint64_t NextGeneration() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string FormatExpiry(TimePoint when) {
  const std::tm local = platform::sys::LocalTime(when);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

// Received at second 1000.7 with a lifetime of 7200, a key is due at 1000 + 7200 - 15 = 8185.
TimePoint RenewalTime(TimePoint now, int64_t expire) {
  using std::chrono::seconds;
  // The range of whole seconds a time point can hold; a renewal time outside it is clamped.
  constexpr int64_t kLatest = std::chrono::floor<seconds>(TimePoint::max().time_since_epoch()).count();
  // Both bounds round inward to whole seconds, so a clamped value converts back to the clock's
  // finer ticks without overflowing.
  constexpr int64_t kEarliest = std::chrono::ceil<seconds>(TimePoint::min().time_since_epoch()).count();
  const int64_t now_seconds = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  int64_t renewal = 0;
  if (__builtin_add_overflow(now_seconds, expire, &renewal) ||
      __builtin_sub_overflow(renewal, kRenewEarlySeconds, &renewal)) {
    // The sum can only overflow in the direction of expire, so its sign picks the bound.
    renewal = expire > 0 ? kLatest : kEarliest;
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(std::clamp(renewal, kEarliest, kLatest))));
}

// Received at 5 s with a lifetime of 3600, a key is due at 5 + 3585 = 3590 s. A lifetime of 15 s
// or less gives a deadline no later than the receipt, so the key is due again on the next pass.
std::chrono::nanoseconds ElapsedRenewal(std::chrono::nanoseconds received, int64_t expire) {
  using std::chrono::nanoseconds;
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t lifetime = 0;
  int64_t renewal = 0;
  if (__builtin_sub_overflow(expire, kRenewEarlySeconds, &lifetime) ||
      __builtin_mul_overflow(lifetime, kNanosPerSecond, &lifetime) ||
      __builtin_add_overflow(received.count(), lifetime, &renewal)) {
    return expire > 0 ? nanoseconds::max() : nanoseconds::min();
  }
  return nanoseconds(renewal);
}

std::shared_ptr<KeyRefresher> KeyRefresher::New(std::string token, std::string mc_addr, std::string mc_secret,
                                                std::string mc_api, Surroundings surroundings) {
  return std::shared_ptr<KeyRefresher>(new KeyRefresher(std::move(token), std::move(mc_addr), std::move(mc_secret),
                                                        std::move(mc_api), std::move(surroundings)));
}

KeyRefresher::KeyRefresher(std::string token, std::string mc_addr, std::string mc_secret, std::string mc_api,
                           Surroundings surroundings)
    : mc_addr_(std::move(mc_addr)),
      mc_secret_(std::move(mc_secret)),
      mc_api_(std::move(mc_api)),
      surroundings_(std::move(surroundings)),
      clock_(surroundings_.clock ? *surroundings_.clock : SystemRefreshClock()),
      token_(std::move(token)),
      generation_(NextGeneration()) {}

// The loop's thread works through a plain this pointer, so it must have ended before the members
// go. If Run was never called there is no thread to join.
KeyRefresher::~KeyRefresher() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

void KeyRefresher::Run() {
  loop_ = std::jthread([this](std::stop_token stop) {
    try {
      Loop(stop);
    } catch (...) {
      // Only the wait itself can get here; without it the loop cannot pace its passes.
      log::LogCurrentFault(log::Level::kCritical, "ACL key 刷新已停止，直到代理程序重新启动");
    }
  });
}

void KeyRefresher::Loop(std::stop_token stop) {
  std::optional<AddressWatch> addresses;
  if (surroundings_.http_port) addresses.emplace(surroundings_.root, *surroundings_.http_port);
  do {
    // A fault in one pass must not end the refresher: the next pass comes 10 s later as usual.
    try {
      // New addresses reach the MC with a refresh in this pass rather than at the key's renewal.
      if (addresses && addresses->Check()) {
        std::lock_guard lock(mutex_);
        renewal_elapsed_ = std::chrono::nanoseconds::min();
      }
      if (KeyIsDue()) RefreshKey();
    } catch (...) {
      log::LogCurrentFault(log::Level::kCritical, "ACL key 刷新出错，10 秒后再试");
    }
  } while (clock_.Pause(kPassInterval, stop));
}

// Both deadlines start at their type's minimum, so the first pass finds the key due. Afterwards
// either clock is enough: if the wall clock is set back an hour, the elapsed clock still brings
// the renewal on time.
bool KeyRefresher::KeyIsDue() const {
  const TimePoint wall = clock_.Wall();
  const std::chrono::nanoseconds elapsed = clock_.Elapsed();
  std::lock_guard lock(mutex_);
  return wall > acl_key_expire_ || elapsed >= renewal_elapsed_;
}

void KeyRefresher::RefreshKey() {
  if (!mc_) {
    mc_ = NewMc(mc_addr_.ends_with('/') ? mc_addr_ : mc_addr_ + "/", mc_secret_);
    mc_->transport = surroundings_.transport;
  }

  auto addr = platform::sys::ReadFile(JoinPath(surroundings_.root, kAddressFile));
  if (!addr) log::Error("获取竹影本地地址出错：{}", addr.error());
  const Params params{{"addr", addr.value_or("")}, {"token", GetToken()}, {"memo", surroundings_.memo}};

  auto reply = mc_->Api(mc_api_, params);
  if (!reply) {
    log::Error("MC请求失败：{}", reply.error());
    return;
  }
  auto grant = DecodeAclKeyGrant(reply->document);
  if (!grant) {
    log::Error("MC返回结果不正确：{}", BodyForLog(reply->body));
    return;
  }
  const TimePoint renewal = RenewalTime(clock_.Wall(), grant->expire);
  const std::chrono::nanoseconds renewal_elapsed = ElapsedRenewal(clock_.Elapsed(), grant->expire);
  {
    std::lock_guard lock(mutex_);
    acl_key_ = std::move(grant->key);
    acl_key_expire_ = renewal;
    renewal_elapsed_ = renewal_elapsed;
    generation_.store(NextGeneration(), std::memory_order_release);
  }
  log::Informational("登录acl key 获取成功，新key有效期至：{}", FormatExpiry(renewal));
}

std::string KeyRefresher::GetAclKey() const {
  std::lock_guard lock(mutex_);
  return acl_key_;
}

std::string KeyRefresher::GetToken() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void KeyRefresher::SetToken(std::string new_token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(new_token);
  generation_.store(NextGeneration(), std::memory_order_release);
}

KeyAndToken KeyRefresher::Snapshot() const {
  std::lock_guard lock(mutex_);
  return {.key = acl_key_, .token = token_, .generation = generation_.load(std::memory_order_relaxed)};
}

TimePoint KeyRefresher::GetAclKeyExpire() const {
  std::lock_guard lock(mutex_);
  return acl_key_expire_;
}

}  // namespace brindle::agent
