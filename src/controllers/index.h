#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/web/context.h"
#include "structs/ret.h"

namespace brindle::controllers {

using platform::web::Context;

// The agent's web actions: the status page, the ACL script and JSON, the token reset and a probe.
class IndexController {
 public:
  // root is the program directory R; memo is the setting shown on the status page.
  IndexController(std::string root, std::string memo);

  void Index(Context& context) const;
  void Js(Context& context) const;
  void Acl(Context& context) const;
  void Reset(Context& context) const;
  void Test(Context& context) const;

  // Sends value as the JSON body; a reply routine, not an action.
  static void Return(Context& context, const structs::Ret& value);

 private:
  std::string RuntimeFile(std::string_view name) const;
  std::string LogTail() const;

  std::string root_;
  std::string memo_;
};

// The status page shows at most this much of the end of the live log, from a line start.
inline constexpr std::size_t kLogTailBytes = 256 * 1024;
// The line before the shown lines when earlier ones were left out.
inline constexpr std::string_view kEarlierLogNote = "（更早的日志见 runtime/logs/system.log）";

// The fixed answer of Test.
inline constexpr std::string_view kProbeText = "BrindleAgentOK01";

}  // namespace brindle::controllers
