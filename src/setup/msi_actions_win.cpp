// The installer's own steps, in a DLL that the MSI carries in its Binary table. The service itself
// is the installer engine's (ServiceInstall and ServiceControl); these steps do what it cannot:
//   PrepareInstall (immediate, before anything changes): refuses a bad setting, and also an edit of
//     conf\app.conf that would not take effect; refuses to install over another program's service
//     named Brindle; finds a Brindle service installed from the zip package, to take it over; hands
//     the work to the deferred steps as their CustomActionData.
//   RestoreZipService (rollback of the next step): puts the zip install's service back as it was.
//   TakeOverZipInstall (deferred, as LocalSystem): stops and deletes the zip install's service and
//     carries its machine token and settings into the installation folder.
//   WriteSettings (deferred, as LocalSystem): makes conf\ readable by administrators and the
//     system only (the file may hold the MC secret), then writes the settings into conf\app.conf,
//     made from the sample when it is missing or unreadable.
//   SetServiceCommandLine (deferred, as LocalSystem, after the engine's InstallServices): gives the
//     service the command line `brindle.exe install` gives it, the program's path in quotes.
//     Windows' engine writes it so already; Wine's leaves a path with blanks unquoted, which
//     Windows would read as C:\Program.exe with arguments.
// Messages go to the installer's log (and its dialog when it has one); no value is ever shown.
#include <windows.h>
// msi.h and msiquery.h need windows.h first.
#include <msi.h>
#include <msiquery.h>

#include <map>
#include <optional>
#include <string>

#include "platform/config/config.h"
#include "platform/config/edit.h"
#include "platform/svc/command_line.h"
#include "platform/sys/errors/windows_error.h"
#include "setup/folder_access_win.h"
#include "setup/install_settings.h"
#include "setup/service_takeover_win.h"
#include "setup/zip_install.h"

namespace brindle::setup {
namespace {

using platform::Error;
using platform::sys::Utf8FromWide;
using platform::sys::WideFromUtf8;

std::string Property(MSIHANDLE install, const wchar_t* name) {
  wchar_t empty[1] = L"";
  DWORD size = 0;
  if (MsiGetPropertyW(install, name, empty, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) return {};
  value.resize(size);
  return Utf8FromWide(value);
}

void Report(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
  const MSIHANDLE record = MsiCreateRecord(1);
  MsiRecordSetStringW(record, 0, L"Brindle：[1]");
  MsiRecordSetStringW(record, 1, WideFromUtf8(text).c_str());
  // The installer shows or logs the message; what the user answers changes nothing here.
  (void)MsiProcessMessage(install, kind, record);
  MsiCloseHandle(record);
}

UINT Fail(MSIHANDLE install, const Error& error) {
  Report(install, INSTALLMESSAGE_ERROR, error.message);
  return ERROR_INSTALL_FAILURE;
}

std::string OutcomeText(const platform::config::EditOutcome& outcome, const std::string& path) {
  using Start = platform::config::EditOutcome::Start;
  switch (outcome.start) {
    case Start::kSampleForMissing: return "已按示例配置新建 " + path;
    case Start::kSampleForUnreadable: return path + " 无法读取：原文件已改名为 " + path + ".bad，并按示例配置重新建立";
    case Start::kExisting:
      break;
  }
  return outcome.changed ? "已更新 " + path : path + " 中已是这些设置，未作改动";
}

constexpr std::string_view kServiceName = "Brindle";

bool SetData(MSIHANDLE install, const wchar_t* action, const std::string& data) {
  return MsiSetPropertyW(install, action, WideFromUtf8(data).c_str()) == ERROR_SUCCESS;
}

// The zip install to take over, if any. A Brindle product being upgraded or maintained owns the
// service already; any other service of that name must be a zip install's, or the install stops.
std::expected<std::optional<TakeOverTask>, Error> FindZipInstall(MSIHANDLE install, const std::string& folder) {
  if (!Property(install, L"Installed").empty() || !Property(install, L"WIX_UPGRADE_DETECTED").empty()) {
    return std::nullopt;
  }
  auto found = FindService(kServiceName);
  if (!found) return std::unexpected(Error{"无法查找已有的 Brindle 服务：" + found.error().message});
  if (!*found) return std::nullopt;
  const ServiceRecord& service = **found;
  auto zip_folder = ZipInstallFolder(service.command_line);
  if (!zip_folder) {
    return std::unexpected(Error{"已有一个名为 Brindle 的服务，它运行的是 " + service.command_line +
                                 "，不是 Brindle：请先删除这个服务，再重新安装"});
  }
  return TakeOverTask{.service = service, .zip_folder = std::move(*zip_folder), .install_folder = folder};
}

}  // namespace
}  // namespace brindle::setup

extern "C" __declspec(dllexport) UINT __stdcall PrepareInstall(MSIHANDLE install) {
  using namespace brindle::setup;
  std::map<std::string, std::string, std::less<>> properties;
  for (const auto& [property, key] : kInstallProperties) {
    properties[std::string(property)] = Property(install, WideFromUtf8(property).c_str());
  }
  auto changes = SettingChangesFromProperties(properties);
  if (!changes) return Fail(install, changes.error());
  const std::string folder = Property(install, L"INSTALLDIR");
  if (folder.empty()) return Fail(install, {"安装程序没有给出安装文件夹（INSTALLDIR）"});

  const auto zip_install = FindZipInstall(install, folder);
  if (!zip_install) return Fail(install, zip_install.error());
  const std::optional<std::string> zip_folder =
      *zip_install ? std::optional((*zip_install)->zip_folder) : std::nullopt;

  // The same edit WriteSettings makes later, made now on the file it will edit: a setting that
  // would not take effect stops the install before anything has changed.
  const std::string conf_path = folder + "conf\\app.conf";
  const auto planned = brindle::platform::config::PlanEdit(SettingsFileToEdit(folder, zip_folder), SampleConfiguration(),
                                                           *changes, brindle::platform::config::ProcessEnvironment());
  if (!planned) return Fail(install, planned.error());

  // A deferred action reads only its CustomActionData: the property named after it.
  if (*zip_install) {
    const std::string task = EncodeTakeOverTask(**zip_install);
    if (!SetData(install, L"TakeOverZipInstall", task) || !SetData(install, L"RestoreZipService", task)) {
      return Fail(install, {"无法把接管任务交给安装步骤"});
    }
    Report(install, INSTALLMESSAGE_INFO, "将接管从 zip 包安装在 " + *zip_folder + " 的 Brindle");
  }
  if (!SetData(install, L"WriteSettings", EncodeSettingsTask({conf_path, std::move(*changes)})) ||
      !SetData(install, L"SetServiceCommandLine",
               brindle::platform::svc::CommandLine(folder + "brindle.exe", {"service"}))) {
    return Fail(install, {"无法把设置交给安装步骤"});
  }
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall TakeOverZipInstall(MSIHANDLE install) {
  using namespace brindle::setup;
  const auto task = DecodeTakeOverTask(Property(install, L"CustomActionData"));
  if (!task) return Fail(install, task.error());
  if (auto removed = StopAndDeleteService(task->service); !removed) return Fail(install, removed.error());
  Report(install, INSTALLMESSAGE_INFO, "已停止并删除 " + task->zip_folder + " 的服务 " + task->service.name);
  const auto secure = [](const std::string& conf_folder) {
    return RestrictToAdministrators(WideFromUtf8(conf_folder));
  };
  const auto carried = CarryOverZipFiles(task->zip_folder, task->install_folder, secure);
  if (!carried) return Fail(install, carried.error());
  for (const std::string& file : *carried) {
    Report(install, INSTALLMESSAGE_INFO, "已从 " + task->zip_folder + " 沿用 " + file);
  }
  Report(install, INSTALLMESSAGE_INFO, task->zip_folder + " 保持原样");
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall RestoreZipService(MSIHANDLE install) {
  using namespace brindle::setup;
  const auto task = DecodeTakeOverTask(Property(install, L"CustomActionData"));
  if (!task) return Fail(install, task.error());
  if (auto restored = RestoreService(task->service); !restored) {
    return Fail(install, {"无法恢复 " + task->zip_folder + " 的服务：" + restored.error().message});
  }
  Report(install, INSTALLMESSAGE_INFO, "已恢复 " + task->zip_folder + " 的服务 " + task->service.name);
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall WriteSettings(MSIHANDLE install) {
  using namespace brindle::setup;
  const auto task = DecodeSettingsTask(Property(install, L"CustomActionData"));
  if (!task) return Fail(install, task.error());
  const std::wstring path = WideFromUtf8(task->conf_path);
  const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(install,
                brindle::platform::sys::WindowsError(GetLastError(), "无法创建文件夹 " + Utf8FromWide(folder)));
  }
  if (auto restricted = RestrictToAdministrators(folder); !restricted) return Fail(install, restricted.error());
  const auto outcome = brindle::platform::config::EditFile(task->conf_path, SampleConfiguration(), task->changes,
                                                           brindle::platform::config::ProcessEnvironment());
  if (!outcome) return Fail(install, outcome.error());
  Report(install, INSTALLMESSAGE_INFO, OutcomeText(*outcome, task->conf_path));
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall SetServiceCommandLine(MSIHANDLE install) {
  using namespace brindle::setup;
  const std::string command_line = Property(install, L"CustomActionData");
  const auto changed = brindle::setup::SetServiceCommandLine(kServiceName, command_line);
  if (!changed) return Fail(install, changed.error());
  if (*changed) Report(install, INSTALLMESSAGE_INFO, "服务的命令行已改为 " + command_line);
  return ERROR_SUCCESS;
}
