#include <string>

#include "platform/svc/command_line.h"
#include "platform/svc/service.h"
#include "platform/svc/service_commands.h"
#include "platform/svc/service_control_win.h"
#include "platform/svc/service_run_win.h"
#include "platform/sys/process/process.h"

namespace brindle::platform::svc {

std::expected<void, Error> Service::Run() {
  if (StartedByServiceManager()) return RunAsService(program_, definition_.name);
  return RunInForeground(program_);
}

std::expected<void, Error> Service::Install() {
  const std::string executable = sys::ExecutablePath();
  if (executable.empty()) return std::unexpected(Error{"找不到正在运行的程序的路径"});
  auto manager = OpenServiceManager();
  if (!manager) return std::unexpected(manager.error());
  return svc::Install(**manager, {.name = definition_.name,
                                  .display_name = definition_.display_name,
                                  .description = definition_.description,
                                  .command_line = CommandLine(executable, definition_.arguments)});
}

std::expected<void, Error> Service::Uninstall() {
  auto manager = OpenServiceManager();
  if (!manager) return std::unexpected(manager.error());
  return svc::Uninstall(**manager, definition_.name);
}

std::expected<void, Error> Service::Start() { return StartInstalledService(definition_.name); }

std::expected<void, Error> Service::Stop() { return StopInstalledService(definition_.name); }

}  // namespace brindle::platform::svc
