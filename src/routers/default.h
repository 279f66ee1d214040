#pragma once

#include <memory>

#include "controllers/index.h"
#include "platform/web/routes.h"

namespace brindle::routers {

// Registers the agent's routes: "/" and "/acl.js", and the automatic routes of IndexController.
void Init(platform::web::Routes& routes, std::shared_ptr<const controllers::IndexController> index);

}  // namespace brindle::routers
