#pragma once

#include <expected>

#include "agent/key_refresher.h"
#include "platform/config/config.h"
#include "platform/error.h"
#include "platform/svc/service.h"
#include "platform/sys/process/event.h"
#include "platform/web/routes.h"

namespace brindle::agent {

// The agent as the service layer drives it: Start runs the start-up sequence in a task of its own
// and returns at once, Stop sets the one-shot stop event, Finish writes the log out. The settings,
// routes and refresher slot outlive it.
class AgentService final : public platform::svc::Program {
 public:
  AgentService(const platform::config::Config& settings, const platform::web::Routes& routes,
               KeyRefresherSlot& refresher)
      : settings_(settings), routes_(routes), refresher_(refresher) {}

  std::expected<void, platform::Error> Start() override;
  std::expected<void, platform::Error> Stop() override;
  // After a stop, gives the running task the moment it needs to log "stop...", and writes the log
  // out.
  void Finish() override;

 private:
  void RunUntilStopped();
  void RunStartUpTask() noexcept;

  const platform::config::Config& settings_;
  const platform::web::Routes& routes_;
  KeyRefresherSlot& refresher_;
  platform::sys::Event stop_requested_;
  platform::sys::Event run_ended_;
};

}  // namespace brindle::agent
