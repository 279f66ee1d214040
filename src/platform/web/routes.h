#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/web/router.h"

namespace brindle::platform::web {

class Context;
using Action = std::function<void(Context&)>;

// The router together with the actions its routes name; filled once before the server starts and
// only read afterwards.
class Routes {
 public:
  void AddFixed(std::string_view path, const std::string& name, Action action);
  // Adds the automatic routes prefix/controller/action for every named action.
  void AddController(std::string_view prefix, std::string_view controller,
                     std::vector<std::pair<std::string, Action>> actions);

  const Router& router() const { return router_; }
  const Action* Find(std::string_view name) const;

 private:
  Router router_;
  std::map<std::string, Action, std::less<>> actions_;
};

}  // namespace brindle::platform::web
