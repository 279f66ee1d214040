#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/reset_guard.h"
#include "platform/http/ip_address.h"
#include "platform/log/throttle.h"
#include "platform/web/context.h"
#include "platform/web/routes.h"

namespace brindle::agent {

class KeyRefresherSlot;

// The JSON envelope of the actions that answer with JSON: {"code":..,"msg":..,"data":..,"count":..}
// in that order, without blanks. Data is an object of string members, or null when absent.
struct JsonReply {
  int64_t code = 0;
  std::string msg;
  std::optional<std::vector<std::pair<std::string, std::string>>> data;
  int64_t count = 0;
};

std::string ToJson(const JsonReply& reply);

// The agent's web actions: the status page, the ACL script and JSON, the token reset and a probe.
// Their routes are the fixed "/" and "/acl.js" and the automatic ones of the controller "Index".
class WebActions {
 public:
  using Context = platform::web::Context;

  // root is the program directory R; memo is the setting shown on the status page; refresher is
  // the process's refresher reference, read on every request; reset_from lists the hosts other
  // than this PC that may make a new token.
  WebActions(std::string root, std::string memo, const KeyRefresherSlot& refresher,
             std::vector<platform::http::IpNetwork> reset_from = {});

  void Index(Context& context) const;
  void Js(Context& context) const;
  void Acl(Context& context) const;
  void Reset(Context& context) const;
  void Test(Context& context) const;

  // Sends value as the JSON body; a reply routine, not an action.
  static void Return(Context& context, const JsonReply& value);

 private:
  // Answers a reset that the guard refused, and logs why (once a second for each reason).
  void RefuseReset(Context& context, ResetRefusal refusal, const ResetRequest& request) const;
  std::string RuntimeFile(std::string_view name) const;
  std::string LogTail() const;

  std::string root_;
  std::string memo_;
  const KeyRefresherSlot& refresher_;
  ResetGuard reset_guard_;
  // Any client can make the agent refuse a reset, so each reason is logged at most once a second.
  mutable std::array<platform::log::Throttle, kResetRefusalCount> refusal_log_;
};

// Registers the actions' routes.
void AddRoutes(platform::web::Routes& routes, std::shared_ptr<const WebActions> actions);

// The status page shows at most this much of the end of the live log, from a line start.
inline constexpr std::size_t kLogTailBytes = 256 * 1024;
// The line before the shown lines when earlier ones were left out.
inline constexpr std::string_view kEarlierLogNote = "（更早的日志见 runtime/logs/system.log）";

// The fixed answer of Test.
inline constexpr std::string_view kProbeText = "BrindleAgentOK01";

}  // namespace brindle::agent
