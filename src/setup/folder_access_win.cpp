#include "setup/folder_access_win.h"

#include <windows.h>
// aclapi.h needs windows.h first.
#include <aclapi.h>

#include "platform/sys/errors/windows_error.h"

namespace brindle::setup {

std::expected<UniqueAcl, platform::Error> AdministratorsOnlyAcl() {
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  BYTE admins_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid;
  DWORD admins_size = sizeof admins_sid;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins_sid, &admins_size)) {
    return std::unexpected(platform::sys::WindowsError(GetLastError(), "CreateWellKnownSid 失败"));
  }
  EXPLICIT_ACCESSW entries[2]{};
  PSID sids[2] = {system_sid, admins_sid};
  for (int i = 0; i < 2; ++i) {
    entries[i].grfAccessPermissions = GENERIC_ALL;
    entries[i].grfAccessMode = SET_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
  }
  PACL acl = nullptr;
  if (const DWORD made = SetEntriesInAclW(2, entries, nullptr, &acl); made != ERROR_SUCCESS) {
    return std::unexpected(platform::sys::WindowsError(made, "SetEntriesInAcl 失败"));
  }
  return UniqueAcl(acl);
}

std::expected<void, platform::Error> RestrictToAdministrators(const std::wstring& folder) {
  const auto acl = AdministratorsOnlyAcl();
  if (!acl) return std::unexpected(acl.error());
  std::wstring name = folder;
  // Protected: the folder no longer takes the rights of Program Files (Users may read there).
  const DWORD set = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, acl->get(), nullptr);
  if (set != ERROR_SUCCESS) {
    return std::unexpected(
        platform::sys::WindowsError(set, "无法限制 " + platform::sys::Utf8FromWide(folder) + " 的访问权限"));
  }
  return {};
}

}  // namespace brindle::setup
