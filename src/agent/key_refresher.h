#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "agent/mc_client.h"
#include "agent/refresh_clock.h"

namespace brindle::agent {

// When a key with a lifetime of `expire` seconds, received at `now`, is due for renewal: the
// whole seconds of now plus expire less 15 s, clamped to the range a time point can hold.
std::chrono::system_clock::time_point RenewalTime(std::chrono::system_clock::time_point now, int64_t expire);
// The same renewal on the elapsed clock: `received` plus expire less 15 s, saturated to the range
// of the clock.
std::chrono::nanoseconds ElapsedRenewal(std::chrono::nanoseconds received, int64_t expire);

// The key and the token as they were at one moment, with the generation they had then.
struct KeyAndToken {
  std::string key;
  std::string token;
  std::uint64_t generation = 0;
};

// What the refresher takes from its surroundings.
struct Surroundings {
  std::string root;                             // the program directory, where runtime/addr lives
  std::string memo;                             // the setting memo
  std::optional<std::string> http_port = {};    // the published port; no address watch when unset
  RefreshClock* clock = nullptr;                // the machine's clocks when null
  platform::http::Client* transport = nullptr;  // the process's shared transport when null
};

// The ACL key refresher: fetches the key for the machine token at once, renews it shortly
// before it expires and retries every 10 s after a failure. The renewal is due when either the
// wall clock or the elapsed clock (refresh_clock.h) reaches it. Readers never wait for a refresh:
// one mutex guards the shared fields (token, key and both renewal times) and is held only to
// copy them. A generation number, changed under that mutex with every new key or token, lets readers that
// keep answers built from them check without the mutex that they are still current.
class KeyRefresher {
 public:
  static std::shared_ptr<KeyRefresher> New(std::string token, std::string mc_addr, std::string mc_secret,
                                           std::string mc_api, Surroundings surroundings = {});
  KeyRefresher(const KeyRefresher&) = delete;
  KeyRefresher& operator=(const KeyRefresher&) = delete;
  ~KeyRefresher();

  // Starts the refresh loop in a task of its own and returns at once.
  void Run();
  // One refresh: asks the MC for a key for the current token and keeps it with its renewal time.
  // Every outcome is logged.
  void RefreshKey();

  std::string GetAclKey() const;
  std::string GetToken() const;
  void SetToken(std::string token);
  std::chrono::system_clock::time_point GetAclKeyExpire() const;

  // The generation of the key and the token: a new number after every change, never the same in two
  // refreshers of the process, never 0. Once SetToken or a refresh has returned, every later call
  // sees the new generation.
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // The key, the token and their generation, read together.
  KeyAndToken Snapshot() const;

 private:
  KeyRefresher(std::string token, std::string mc_addr, std::string mc_secret, std::string mc_api,
               Surroundings surroundings);
  void Loop(std::stop_token stop);
  bool KeyIsDue() const;

  const std::string mc_addr_;
  const std::string mc_secret_;
  const std::string mc_api_;
  const Surroundings surroundings_;
  RefreshClock& clock_;
  std::optional<Mc> mc_;  // made on the first refresh, used only by the loop

  mutable std::mutex mutex_;
  std::string token_;
  std::string acl_key_;
  std::chrono::system_clock::time_point acl_key_expire_ = std::chrono::system_clock::time_point::min();
  std::chrono::nanoseconds renewal_elapsed_ = std::chrono::nanoseconds::min();
  std::atomic<std::uint64_t> generation_;  // written under mutex_, read without it

  std::jthread loop_;
};

// The process's refresher reference: empty until start-up makes the refresher, which happens
// before the web server starts, and empty for good when the MC settings are incomplete. The web
// actions read it on every request: the hot ones through Current, without a lock or a reference
// count that every I/O thread would write to, the others through Get.
class KeyRefresherSlot {
 public:
  std::shared_ptr<KeyRefresher> Get() const {
    std::lock_guard lock(mutex_);
    return refresher_;
  }
  // The refresher of the moment, or null; it lives as long as the slot.
  const KeyRefresher* Current() const { return current_.load(std::memory_order_acquire); }
  void Set(std::shared_ptr<KeyRefresher> refresher) {
    std::lock_guard lock(mutex_);
    // A request may still be reading the refresher being replaced, so the slot keeps it.
    if (refresher_) replaced_.push_back(std::move(refresher_));
    refresher_ = std::move(refresher);
    current_.store(refresher_.get(), std::memory_order_release);
  }

 private:
  // A mutex rather than std::atomic<std::shared_ptr>, whose waiting is unreliable with the MinGW
  // toolchain.
  mutable std::mutex mutex_;
  std::shared_ptr<KeyRefresher> refresher_;
  std::vector<std::shared_ptr<KeyRefresher>> replaced_;
  std::atomic<const KeyRefresher*> current_{nullptr};
};

}  // namespace brindle::agent
