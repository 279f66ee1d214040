#include "platform/svc/service_commands.h"

#include <fmt/format.h>

namespace brindle::platform::svc {
namespace {

// Deletes the service just created; should that fail too, the message says so, since the service
// is then left without its description or event-log source.
Error RolledBack(ServiceManager& manager, std::string_view name, Error error) {
  if (auto deleted = manager.Delete(name); !deleted) {
    error.message += fmt::format("（且无法再删除刚创建的服务：{}）", deleted.error().message);
  }
  return error;
}

}  // namespace

std::expected<void, Error> Install(ServiceManager& manager, const ServiceConfig& config) {
  const auto exists = manager.Exists(config.name);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return std::unexpected(Error{fmt::format("service {} already exists", config.name)});

  if (auto created = manager.Create(config); !created) return created;
  if (auto described = manager.SetDescription(config.name, config.description); !described) {
    return std::unexpected(RolledBack(manager, config.name, described.error()));
  }
  if (auto source = manager.SetupEventLogSource(config.name); !source) {
    return std::unexpected(
        RolledBack(manager, config.name, Error{fmt::format("SetupEventLogSource() failed: {}", source.error().message)}));
  }
  return {};
}

std::expected<void, Error> Uninstall(ServiceManager& manager, std::string_view name) {
  const auto exists = manager.Exists(name);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(Error{fmt::format("service {} is not installed", name)});

  if (auto deleted = manager.Delete(name); !deleted) return deleted;
  if (auto removed = manager.RemoveEventLogSource(name); !removed) {
    return std::unexpected(Error{fmt::format("RemoveEventLogSource() failed: {}", removed.error().message)});
  }
  return {};
}

}  // namespace brindle::platform::svc
