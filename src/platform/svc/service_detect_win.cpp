#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/svc/service_parent.h"
#include "platform/svc/service_run_win.h"
#include "platform/sys/windows_error.h"

namespace brindle::platform::svc {
namespace {

struct ParentProcess {
  std::string image_name;
  DWORD session = 0;
};

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::optional<ParentProcess> FindParent() {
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

  const DWORD self = GetCurrentProcessId();
  const auto own = std::ranges::find(entries, self, &Entry::id);
  if (own == entries.end()) return std::nullopt;
  const auto parent = std::ranges::find(entries, own->parent_id, &Entry::id);
  if (parent == entries.end()) return std::nullopt;
  ParentProcess found{.image_name = sys::Utf8FromWide(parent->image_name)};
  if (!ProcessIdToSessionId(parent->id, &found.session)) return std::nullopt;
  return found;
}

}  // namespace

bool StartedByServiceManager() {
  const std::optional<ParentProcess> parent = FindParent();
  return parent && IsServiceManagerParent(parent->image_name, parent->session, UnderWine());
}

}  // namespace brindle::platform::svc
