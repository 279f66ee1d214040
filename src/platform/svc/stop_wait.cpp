#include "platform/svc/stop_wait.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <thread>

namespace brindle::platform::svc {

std::chrono::milliseconds KillTimeout(std::optional<std::string_view> registry_text) {
  if (!registry_text || registry_text->empty()) return kDefaultKillTimeout;
  const std::string_view text = *registry_text;
  std::uint32_t milliseconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
  if (error != std::errc() || end != text.data() + text.size()) return kDefaultKillTimeout;
  return std::chrono::milliseconds(milliseconds);
}

std::chrono::steady_clock::time_point SteadyWaitClock::Now() { return std::chrono::steady_clock::now(); }

void SteadyWaitClock::SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::expected<void, Error> StopAndWait(const std::function<std::expected<void, Error>()>& send_stop,
                                       const std::function<std::expected<bool, Error>()>& stopped,
                                       std::chrono::milliseconds limit, WaitClock& clock) {
  if (auto sent = send_stop(); !sent) return sent;
  const auto deadline = clock.Now() + limit;
  for (;;) {
    const auto done = stopped();
    if (!done) return std::unexpected(done.error());
    if (*done) return {};
    const auto now = clock.Now();
    if (now >= deadline) {
      return std::unexpected(Error{fmt::format("服务在 {} 毫秒内没有停止", limit.count())});
    }
    clock.SleepFor(std::min<std::chrono::milliseconds>(
        kStopPollInterval, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
}

}  // namespace brindle::platform::svc
