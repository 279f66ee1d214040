#include "platform/web/routes.h"

namespace brindle::platform::web {

void Routes::AddFixed(std::string_view path, const std::string& name, Action action) {
  router_.AddFixed(path, name);
  actions_[name] = std::move(action);
}

void Routes::AddController(std::string_view prefix, std::string_view controller,
                           std::vector<std::pair<std::string, Action>> actions) {
  std::vector<std::string> names;
  for (auto& [name, action] : actions) {
    names.push_back(name);
    actions_[name] = std::move(action);
  }
  router_.AddController(prefix, controller, names);
}

const Action* Routes::Find(std::string_view name) const {
  const auto found = actions_.find(name);
  return found == actions_.end() ? nullptr : &found->second;
}

}  // namespace brindle::platform::web
