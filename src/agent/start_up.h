#pragma once

#include "agent/key_refresher.h"
#include "platform/config/config.h"
#include "platform/web/routes.h"

namespace brindle::agent {

// The agent's start-up sequence: the log file, the token, the published addresses, the key
// refresher, then the web server, which serves until the process ends. Each step goes on to the
// next whatever happened in it; the call returns only when the web server cannot listen.
void RunStartUpSequence(const platform::config::Config& settings, const platform::web::Routes& routes,
                        KeyRefresherSlot& refresher);

}  // namespace brindle::agent
