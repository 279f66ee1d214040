// The installer's own steps, in a DLL that the MSI carries in its Binary table:
//   PrepareSettings (immediate): reads INSTALLDIR and the settings properties, refuses a bad value
//     before anything is changed, and hands the work to WriteSettings as its CustomActionData;
//   WriteSettings (deferred, as LocalSystem): makes conf\ readable by administrators and the
//     system only (the file may hold the MC secret), then writes the settings into conf\app.conf,
//     made from the sample when it is missing or unreadable.
// Messages go to the installer's log (and its dialog when it has one); no value is ever shown.
#include <windows.h>
// msi.h and msiquery.h need windows.h first.
#include <msi.h>
#include <msiquery.h>

#include <map>
#include <string>

#include "platform/config/config.h"
#include "platform/config/edit.h"
#include "platform/sys/windows_error.h"
#include "setup/folder_access_win.h"
#include "setup/install_settings.h"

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
  MsiRecordSetStringW(record, 0, L"Brindle: [1]");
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
    case Start::kSampleForMissing:
      return path + " made from the sample";
    case Start::kSampleForUnreadable:
      return path + " could not be read: kept as " + path + ".bad and made anew from the sample";
    case Start::kExisting:
      break;
  }
  return path + (outcome.changed ? " updated" : " already holds these settings");
}

}  // namespace
}  // namespace brindle::setup

extern "C" __declspec(dllexport) UINT __stdcall PrepareSettings(MSIHANDLE install) {
  using namespace brindle::setup;
  std::map<std::string, std::string, std::less<>> properties;
  for (const auto& [property, key] : kInstallProperties) {
    properties[std::string(property)] = Property(install, WideFromUtf8(property).c_str());
  }
  auto changes = SettingChangesFromProperties(properties);
  if (!changes) return Fail(install, changes.error());
  const std::string folder = Property(install, L"INSTALLDIR");
  if (folder.empty()) return Fail(install, {"the installation folder is not known"});
  const std::string task = EncodeSettingsTask({folder + "conf\\app.conf", std::move(*changes)});
  // A deferred action reads only its CustomActionData: the property named after it.
  if (MsiSetPropertyW(install, L"WriteSettings", WideFromUtf8(task).c_str()) != ERROR_SUCCESS) {
    return Fail(install, {"cannot hand the settings to the installation step"});
  }
  return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall WriteSettings(MSIHANDLE install) {
  using namespace brindle::setup;
  const auto task = DecodeSettingsTask(Property(install, L"CustomActionData"));
  if (!task) return Fail(install, task.error());
  const std::wstring path = WideFromUtf8(task->conf_path);
  const std::wstring folder = path.substr(0, path.find_last_of(L'\\'));
  if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(install, brindle::platform::sys::WindowsError(GetLastError(), "create " + Utf8FromWide(folder)));
  }
  if (auto restricted = RestrictToAdministrators(folder); !restricted) return Fail(install, restricted.error());
  const auto outcome = brindle::platform::config::EditFile(task->conf_path, SampleConfiguration(), task->changes,
                                                           brindle::platform::config::ProcessEnvironment());
  if (!outcome) return Fail(install, outcome.error());
  Report(install, INSTALLMESSAGE_INFO, OutcomeText(*outcome, task->conf_path));
  return ERROR_SUCCESS;
}
