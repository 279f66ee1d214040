/*
 * Binds the methods of one shared controller to fixed paths and to the controller's automatic
 * routes.
 */
#include "routers/default.h"

namespace brindle::routers {

void Init(platform::web::Routes& routes, std::shared_ptr<const controllers::IndexController> index) {
  using controllers::IndexController;
  using platform::web::Context;
  // Each handler holds its own copy of the shared pointer, so the controller lives as long as any
  // handler that calls it. The raw pointer is needed because shared_ptr has no ->* operator.
  const auto bind = [index](void (IndexController::*action)(Context&) const) {
    return [index, action](Context& context) { (index.get()->*action)(context); };
  };
  routes.AddFixed("/", "Index", bind(&IndexController::Index));
  routes.AddFixed("/acl.js", "Js", bind(&IndexController::Js));
  routes.AddController("/", "Index",
                       {{"Index", bind(&IndexController::Index)},
                        {"Js", bind(&IndexController::Js)},
                        {"Acl", bind(&IndexController::Acl)},
                        {"Reset", bind(&IndexController::Reset)},
                        {"Test", bind(&IndexController::Test)}});
}

}  // namespace brindle::routers
