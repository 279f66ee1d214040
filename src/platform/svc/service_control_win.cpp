#include "platform/svc/service_control_win.h"

#include <windows.h>

#include <cwchar>
#include <optional>
#include <string>

#include "platform/svc/event_log_source_win.h"
#include "platform/svc/sc_handle_win.h"
#include "platform/svc/stop_wait.h"
#include "platform/sys/errors/windows_error.h"

namespace brindle::platform::svc {
namespace {

constexpr DWORD kControlAccess = SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP;

// The failure of a call of the service manager's API, named by the function.
std::unexpected<Error> LastError(std::string_view function) {
  const DWORD code = GetLastError();
  return std::unexpected(sys::WindowsError(code, std::string(function) + " 失败"));
}

std::expected<ScHandle, Error> ConnectToManager(DWORD access) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return LastError("OpenSCManager");
  return manager;
}

std::expected<ScHandle, Error> OpenNamedService(SC_HANDLE manager, std::string_view name, DWORD access) {
  ScHandle service(OpenServiceW(manager, sys::WideFromUtf8(name).c_str(), access));
  if (!service) return LastError("OpenService");
  return service;
}

// The registry text of the system's service kill timeout, when there is one.
std::optional<std::string> KillTimeoutText() {
  DWORD size = 0;
  constexpr wchar_t kKey[] = L"SYSTEM\\CurrentControlSet\\Control";
  constexpr wchar_t kValue[] = L"WaitToKillServiceTimeout";
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kKey, kValue, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  return sys::Utf8FromWide(text);
}

class WindowsServiceManager final : public ServiceManager {
 public:
  explicit WindowsServiceManager(ScHandle manager) : manager_(std::move(manager)) {}

  std::expected<bool, Error> Exists(std::string_view name) override {
    ScHandle service(OpenServiceW(manager_.get(), sys::WideFromUtf8(name).c_str(), SERVICE_QUERY_STATUS));
    if (service) return true;
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return false;
    return LastError("OpenService");
  }

  std::expected<void, Error> Create(const ServiceConfig& config) override {
    ScHandle service(CreateServiceW(manager_.get(), sys::WideFromUtf8(config.name).c_str(),
                                    sys::WideFromUtf8(config.display_name).c_str(), SERVICE_QUERY_STATUS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_IGNORE,
                                    sys::WideFromUtf8(config.command_line).c_str(), nullptr, nullptr, nullptr,
                                    L"LocalSystem", nullptr));
    if (!service) return LastError("CreateService");
    return {};
  }

  std::expected<void, Error> SetDescription(std::string_view name, std::string_view description) override {
    auto service = OpenNamedService(manager_.get(), name, SERVICE_CHANGE_CONFIG);
    if (!service) return std::unexpected(service.error());
    std::wstring text = sys::WideFromUtf8(description);
    SERVICE_DESCRIPTIONW info{.lpDescription = text.data()};
    if (!ChangeServiceConfig2W(service->get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
      return LastError("ChangeServiceConfig2");
    }
    return {};
  }

  std::expected<void, Error> Delete(std::string_view name) override {
    auto service = OpenNamedService(manager_.get(), name, DELETE);
    if (!service) return std::unexpected(service.error());
    if (!DeleteService(service->get())) return LastError("DeleteService");
    return {};
  }

  std::expected<void, Error> SetupEventLogSource(std::string_view name) override {
    return svc::SetupEventLogSource(name);
  }

  std::expected<void, Error> RemoveEventLogSource(std::string_view name) override {
    return svc::RemoveEventLogSource(name);
  }

 private:
  ScHandle manager_;
};

}  // namespace

std::expected<std::unique_ptr<ServiceManager>, Error> OpenServiceManager() {
  auto manager = ConnectToManager(SC_MANAGER_ALL_ACCESS);
  if (!manager) return std::unexpected(manager.error());
  return std::make_unique<WindowsServiceManager>(std::move(*manager));
}

std::expected<void, Error> StartInstalledService(std::string_view name) {
  auto manager = ConnectToManager(SC_MANAGER_CONNECT);
  if (!manager) return std::unexpected(manager.error());
  auto service = OpenNamedService(manager->get(), name, kControlAccess);
  if (!service) return std::unexpected(service.error());
  if (!StartServiceW(service->get(), 0, nullptr)) return LastError("StartService");
  return {};
}

std::expected<void, Error> StopInstalledService(std::string_view name) {
  auto manager = ConnectToManager(SC_MANAGER_CONNECT);
  if (!manager) return std::unexpected(manager.error());
  auto service = OpenNamedService(manager->get(), name, kControlAccess);
  if (!service) return std::unexpected(service.error());
  const SC_HANDLE handle = service->get();

  const auto send_stop = [handle]() -> std::expected<void, Error> {
    SERVICE_STATUS status{};
    if (!ControlService(handle, SERVICE_CONTROL_STOP, &status)) return LastError("ControlService");
    return {};
  };
  const auto stopped = [handle]() -> std::expected<bool, Error> {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(handle, &status)) return LastError("QueryServiceStatus");
    return status.dwCurrentState == SERVICE_STOPPED;
  };
  const std::optional<std::string> kill_timeout = KillTimeoutText();
  SteadyWaitClock clock;
  return StopAndWait(send_stop, stopped, KillTimeout(kill_timeout) + kStopGrace, clock);
}

}  // namespace brindle::platform::svc
