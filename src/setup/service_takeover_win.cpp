#include "setup/service_takeover_win.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/svc/sc_handle_win.h"
#include "platform/svc/service_control_win.h"
#include "platform/svc/stop_wait.h"
#include "platform/sys/errors/windows_error.h"

namespace brindle::setup {
namespace {

using platform::Error;
using platform::svc::ScHandle;
using platform::sys::Utf8FromWide;
using platform::sys::WideFromUtf8;

// How long the stopped service's process may take to write out its last lines and end.
constexpr DWORD kProcessExitWaitMs = 30'000;

// The failure of a call of the service manager's API, named by the function.
std::unexpected<Error> LastError(std::string_view function) {
  const DWORD code = GetLastError();
  return std::unexpected(platform::sys::WindowsError(code, std::string(function) + " 失败"));
}

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// Returns the service handle and leaves the manager handle in the caller's variable, where it
// stays open as long as that variable lives. Callers ask for just the rights their next calls
// need.
std::expected<ScHandle, Error> OpenService(std::string_view name, DWORD manager_access, DWORD service_access,
                                           ScHandle& manager) {
  manager.reset(OpenSCManagerW(nullptr, nullptr, manager_access));
  if (!manager) return LastError("OpenSCManager");
  ScHandle service(OpenServiceW(manager.get(), WideFromUtf8(name).c_str(), service_access));
  if (!service) return LastError("OpenService");
  return service;
}

// A description that is absent or cannot be read gives an empty string, not an error, so it never
// stops a lookup.
std::string Description(SC_HANDLE service) {
  DWORD size = 0;
  // Called without a buffer, this is expected to fail; it is made for the size it reports.
  QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buffer(size);
  if (!QueryServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, buffer.data(), size, &size)) return {};
  const auto* info = reinterpret_cast<const SERVICE_DESCRIPTIONW*>(buffer.data());
  return info->lpDescription == nullptr ? std::string() : Utf8FromWide(info->lpDescription);
}

std::expected<SERVICE_STATUS_PROCESS, Error> Status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD size = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &size)) {
    return LastError("QueryServiceStatusEx");
  }
  return status;
}

}  // namespace

std::expected<std::optional<ServiceRecord>, Error> FindService(std::string_view name) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return LastError("OpenSCManager");
  ScHandle service(OpenServiceW(manager.get(), WideFromUtf8(name).c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
  if (!service) {
    // A service that does not exist is an answer, not a failure; any other reason, such as denied
    // access, is an error, so that it is not mistaken for a free name.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return std::nullopt;
    return LastError("OpenService");
  }
  DWORD size = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &size);
  // The strings in the configuration are pointers into this same buffer, so it must live until the
  // record below has copied them.
  std::vector<BYTE> buffer(size);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (size == 0 || !QueryServiceConfigW(service.get(), config, size, &size)) return LastError("QueryServiceConfig");
  const auto status = Status(service.get());
  if (!status) return std::unexpected(status.error());
  const auto text = [](const wchar_t* value) { return value == nullptr ? std::string() : Utf8FromWide(value); };
  // Any state but stopped counts as running, so a paused or still starting service is also started
  // again by RestoreService.
  return ServiceRecord{
      .name = std::string(name),
      .display_name = text(config->lpDisplayName),
      .description = Description(service.get()),
      .command_line = text(config->lpBinaryPathName),
      .account = text(config->lpServiceStartName),
      .type = config->dwServiceType,
      .start_type = config->dwStartType,
      .error_control = config->dwErrorControl,
      .running = status->dwCurrentState != SERVICE_STOPPED,
  };
}

std::expected<void, Error> StopAndDeleteService(const ServiceRecord& record) {
  ScHandle manager;
  auto service = OpenService(record.name, SC_MANAGER_CONNECT, SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE, manager);
  if (!service) return std::unexpected(service.error());
  const auto status = Status(service->get());
  if (!status) return std::unexpected(status.error());
  if (status->dwCurrentState != SERVICE_STOPPED) {
    // Held before the stop, so that its end can be waited for after the service says stopped.
    UniqueHandle process(status->dwProcessId == 0 ? nullptr : OpenProcess(SYNCHRONIZE, FALSE, status->dwProcessId));
    const SC_HANDLE handle = service->get();
    const auto send_stop = [handle]() -> std::expected<void, Error> {
      SERVICE_STATUS ignored{};
      if (!ControlService(handle, SERVICE_CONTROL_STOP, &ignored) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        return LastError("ControlService");
      }
      return {};
    };
    const auto stopped = [handle]() -> std::expected<bool, Error> {
      const auto now = Status(handle);
      if (!now) return std::unexpected(now.error());
      return now->dwCurrentState == SERVICE_STOPPED;
    };
    platform::svc::SteadyWaitClock clock;
    const auto limit = platform::svc::KillTimeout(std::nullopt) + platform::svc::kStopGrace;
    if (auto waited = platform::svc::StopAndWait(send_stop, stopped, limit, clock); !waited) {
      return std::unexpected(Error{"无法停止服务 " + record.name + "：" + waited.error().message});
    }
    if (process && WaitForSingleObject(process.get(), kProcessExitWaitMs) != WAIT_OBJECT_0) {
      return std::unexpected(Error{"服务 " + record.name + " 已停止，但它的进程没有结束"});
    }
  }
  if (!DeleteService(service->get())) return LastError("DeleteService");
  return {};
}

// Works whether or not the deletion took place: an existing service is reconfigured, a missing one
// is created, and both paths lead to the same description, event-log and start steps.
std::expected<void, Error> RestoreService(const ServiceRecord& record) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return LastError("OpenSCManager");
  const std::wstring name = WideFromUtf8(record.name);
  const std::wstring display_name = WideFromUtf8(record.display_name);
  const std::wstring command_line = WideFromUtf8(record.command_line);
  const std::wstring account = WideFromUtf8(record.account);
  // An empty account becomes null, which CreateServiceW takes as LocalSystem and
  // ChangeServiceConfigW as "leave the account alone".
  const wchar_t* account_name = account.empty() ? nullptr : account.c_str();
  constexpr DWORD kAccess = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS;
  ScHandle service(OpenServiceW(manager.get(), name.c_str(), kAccess));
  if (service) {
    // The null arguments leave the load order group, tag, dependencies and password as they are
    // registered.
    if (!ChangeServiceConfigW(service.get(), record.type, record.start_type, record.error_control, command_line.c_str(),
                              nullptr, nullptr, nullptr, account_name, nullptr, display_name.c_str())) {
      return LastError("ChangeServiceConfig");
    }
  } else {
    // This still reads the error of OpenServiceW above. Only a missing service may be created;
    // another failure, such as denied access, ends the restore.
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return LastError("OpenService");
    service.reset(CreateServiceW(manager.get(), name.c_str(), display_name.c_str(), kAccess, record.type,
                                 record.start_type, record.error_control, command_line.c_str(), nullptr, nullptr,
                                 nullptr, account_name, nullptr));
    if (!service) return LastError("CreateService");
  }
  // The description and the event-log source as `brindle.exe install` sets them.
  auto installer = platform::svc::OpenServiceManager();
  if (!installer) return std::unexpected(installer.error());
  if (auto described = (*installer)->SetDescription(record.name, record.description); !described) return described;
  if (auto source = (*installer)->SetupEventLogSource(record.name); !source) return source;
  // Starting comes last, when the registration is complete. A service that was never stopped is
  // already running, and that counts as success.
  if (record.running && !StartServiceW(service.get(), 0, nullptr) &&
      GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
    return LastError("StartService");
  }
  return {};
}

std::expected<bool, Error> SetServiceCommandLine(std::string_view name, const std::string& command_line) {
  const auto found = FindService(name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(Error{"服务 " + std::string(name) + " 没有安装"});
  if ((*found)->command_line == command_line) return false;
  ScHandle manager;
  auto service = OpenService(name, SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG, manager);
  if (!service) return std::unexpected(service.error());
  if (!ChangeServiceConfigW(service->get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            WideFromUtf8(command_line).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
    return LastError("ChangeServiceConfig");
  }
  return true;
}

}  // namespace brindle::setup
