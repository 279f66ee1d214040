#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::svc {

constexpr std::chrono::milliseconds kDefaultKillTimeout{20000};
constexpr std::chrono::milliseconds kStopPollInterval{50};
constexpr std::chrono::milliseconds kStopGrace{100};

// The system's service kill timeout from its registry text (decimal milliseconds); the default
// when the value is absent or not a whole non-negative number.
std::chrono::milliseconds KillTimeout(std::optional<std::string_view> registry_text);

// Time for the stop wait, replaceable so that the wait can be checked without waiting.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void SleepFor(std::chrono::milliseconds duration) = 0;
};

class SteadyWaitClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point Now() override;
  void SleepFor(std::chrono::milliseconds duration) override;
};

// Sends the stop control (its failure ends the wait at once), then checks every 50 ms whether
// the service has stopped, for at most `limit`.
std::expected<void, Error> StopAndWait(const std::function<std::expected<void, Error>()>& send_stop,
                                       const std::function<std::expected<bool, Error>()>& stopped,
                                       std::chrono::milliseconds limit, WaitClock& clock);

}  // namespace brindle::platform::svc
