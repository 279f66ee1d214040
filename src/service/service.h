#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "lib/mc.h"
#include "platform/error.h"
#include "platform/log/clock.h"

namespace brindle::service {

// The payload of a successful ACL reply: "data"."acl_key" and "data"."expire" (seconds).
struct AclKey {
  std::string AclKey;
  int64_t Expire = 0;
};
struct AclData {
  struct AclKey Data;
};
// Decodes it from a parsed reply, or from a reply body.
std::expected<AclData, platform::Error> DecodeAclData(const lib::json::Value& document);
std::expected<AclData, platform::Error> DecodeAclData(std::string_view body);

// When a key with a lifetime of `expire` seconds, received at `now`, is due for renewal: the
// whole seconds of now plus expire less 15 s, clamped to the range a time point can hold.
std::chrono::system_clock::time_point RenewalTime(std::chrono::system_clock::time_point now, int64_t expire);

// What the refresher takes from its surroundings.
struct Surroundings {
  std::string root;  // the program directory, where runtime/addr lives
  std::string memo;  // the setting memo
  platform::log::Clock* clock = nullptr;  // the system clock when null
  platform::http::Client* transport = nullptr;  // the process's shared transport when null
};

// The ACL key refresher: fetches the key for the machine token at once, renews it shortly
// before it expires and retries every 10 s after a failure. Readers never wait for a refresh:
// one mutex guards the three shared fields and is held only to copy them.
class Service {
 public:
  static std::shared_ptr<Service> New(std::string token, std::string mcAddr, std::string mcSecret,
                                      std::string mcApi, Surroundings surroundings = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Starts the refresh loop in a task of its own and returns at once.
  void Run();
  // One refresh; every outcome is logged.
  void GetMcAckkey();

  std::string GetAclKey() const;
  std::string GetToken() const;
  void SetToken(std::string token);
  std::chrono::system_clock::time_point GetAclKeyExpire() const;

 private:
  Service(std::string token, std::string mcAddr, std::string mcSecret, std::string mcApi,
          Surroundings surroundings);
  void Loop(std::stop_token stop);

  const std::string mcAddr;
  const std::string mcSecret;
  const std::string mcApi;
  const Surroundings surroundings_;
  platform::log::Clock& clock_;
  std::optional<lib::Mc> mc;  // made on the first refresh, used only by the loop

  mutable std::mutex mutex_;
  std::string token;
  std::string aclKey;
  std::chrono::system_clock::time_point aclKeyExpire = std::chrono::system_clock::time_point::min();

  std::jthread loop_;
};

// The process-wide refresher reference: set once at start-up before the web server starts,
// empty when no refresher was made.
std::shared_ptr<Service> Current();
void SetCurrent(std::shared_ptr<Service> service);

}  // namespace brindle::service
