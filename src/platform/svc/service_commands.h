#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace brindle::platform::svc {

// What install writes: the service runs `command_line` in a process of its own, starts
// automatically, ignores its errors and runs as LocalSystem.
struct ServiceConfig {
  std::string name = {};
  std::string display_name = {};
  std::string description = {};
  std::string command_line = {};
};

// The steps of installing and removing a service, as the system offers them: the service manager
// and the event-log source in the registry. Each step is one call so that the order of the steps
// and the rollbacks can be checked without a service manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::expected<bool, Error> Exists(std::string_view name) = 0;
  virtual std::expected<void, Error> Create(const ServiceConfig& config) = 0;
  virtual std::expected<void, Error> SetDescription(std::string_view name, std::string_view description) = 0;
  virtual std::expected<void, Error> Delete(std::string_view name) = 0;
  // Creates the source's key with its values; a key that already exists is accepted unchanged.
  virtual std::expected<void, Error> SetupEventLogSource(std::string_view name) = 0;
  virtual std::expected<void, Error> RemoveEventLogSource(std::string_view name) = 0;
};

// Installs the service and its event-log source, or neither: a failure after the service was
// created deletes it again.
std::expected<void, Error> Install(ServiceManager& manager, const ServiceConfig& config);

// Deletes the service, then its event-log source.
std::expected<void, Error> Uninstall(ServiceManager& manager, std::string_view name);

}  // namespace brindle::platform::svc
