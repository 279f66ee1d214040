#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/svc/service_parent.h"
#include "platform/svc/service_run_win.h"
#include "platform/sys/errors/windows_error.h"

namespace brindle::platform::svc {
namespace {

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The parent's image name from the process snapshot, which needs no rights on the parent (services.exe
// is a protected process that refuses to be opened for queries).
std::optional<std::string> ParentImageName() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
  struct Entry {
    DWORD id;
    DWORD parent_id;
    std::wstring image_name;
  };
  std::vector<Entry> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    entries.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
  }
  CloseHandle(snapshot);

  const auto own = std::ranges::find(entries, GetCurrentProcessId(), &Entry::id);
  if (own == entries.end()) return std::nullopt;
  const auto parent = std::ranges::find(entries, own->parent_id, &Entry::id);
  if (parent == entries.end()) return std::nullopt;
  return sys::Utf8FromWide(parent->image_name);
}

}  // namespace

bool StartedByServiceManager() {
  const std::optional<std::string> parent = ParentImageName();
  DWORD own_session = 0;
  if (!parent || !ProcessIdToSessionId(GetCurrentProcessId(), &own_session)) return false;
  return IsServiceManagerParent(*parent, own_session, UnderWine());
}

}  // namespace brindle::platform::svc
