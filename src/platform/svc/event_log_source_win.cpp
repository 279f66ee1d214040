#include "platform/svc/event_log_source_win.h"

#include <windows.h>

#include <string>

#include "platform/sys/errors/windows_error.h"

namespace brindle::platform::svc {
namespace {

constexpr wchar_t kApplicationLog[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
constexpr wchar_t kMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";
constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;

std::wstring SourceKey(std::string_view name) { return kApplicationLog + sys::WideFromUtf8(name); }

LSTATUS SetNumber(HKEY key, const wchar_t* value, DWORD number) {
  return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
}

LSTATUS WriteValues(HKEY key) {
  if (const LSTATUS status = SetNumber(key, L"CustomSource", 1); status != ERROR_SUCCESS) return status;
  if (const LSTATUS status = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                                            reinterpret_cast<const BYTE*>(kMessageFile), sizeof kMessageFile);
      status != ERROR_SUCCESS) {
    return status;
  }
  return SetNumber(key, L"TypesSupported", kTypesSupported);
}

}  // namespace

std::expected<void, Error> SetupEventLogSource(std::string_view name) {
  const std::wstring path = SourceKey(name);
  HKEY key = nullptr;
  DWORD disposition = 0;
  const LSTATUS created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          KEY_SET_VALUE, nullptr, &key, &disposition);
  if (created != ERROR_SUCCESS) return std::unexpected(sys::WindowsError(created, "无法创建注册表项"));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(key);
    return {};
  }
  const LSTATUS written = WriteValues(key);
  RegCloseKey(key);
  if (written != ERROR_SUCCESS) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    return std::unexpected(sys::WindowsError(written, "无法写入注册表值"));
  }
  return {};
}

std::expected<void, Error> RemoveEventLogSource(std::string_view name) {
  const LSTATUS deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, SourceKey(name).c_str());
  if (deleted != ERROR_SUCCESS) return std::unexpected(sys::WindowsError(deleted, "无法删除注册表项"));
  return {};
}

}  // namespace brindle::platform::svc
