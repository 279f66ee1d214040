// conf\ holds the MC secret: the installer leaves it to the system and the administrators. Wine
// keeps no lists of rights on files (it shows ones made from the Unix mode), so what is checked
// here is the list the installer sets, not what a Windows file system then holds.
#include <gtest/gtest.h>
#include <windows.h>
// sddl.h needs windows.h first.
#include <sddl.h>

#include <set>
#include <string>

#include "platform/sys/errors/windows_error.h"
#include "setup/folder_access_win.h"

namespace brindle::setup {
namespace {

TEST(SetupFolderAccess, TheListAllowsTheSystemAndAdministratorsEverythingInheritedAndNoOneElse) {
  const auto acl = AdministratorsOnlyAcl();
  ASSERT_TRUE(acl.has_value()) << acl.error().message;
  std::set<std::string> entries;
  for (DWORD i = 0; i < (*acl)->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(acl->get(), i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    LPWSTR sid = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid));
    entries.insert(platform::sys::Utf8FromWide(sid) + " type " + std::to_string(allowed->Header.AceType) +
                   " flags " + std::to_string(allowed->Header.AceFlags) + " mask " +
                   std::to_string(allowed->Mask));
    LocalFree(sid);
  }
  // Allowed (type 0), inherited by the folders (2) and files (1) below, every right.
  const std::string all = std::to_string(GENERIC_ALL);
  const std::set<std::string> expected = {"S-1-5-18 type 0 flags 3 mask " + all,
                                          "S-1-5-32-544 type 0 flags 3 mask " + all};
  EXPECT_EQ(entries, expected);
}

TEST(SetupFolderAccess, AMissingFolderIsAnErrorNamingIt) {
  const auto restricted = RestrictToAdministrators(L"C:\\no such folder\\conf");
  ASSERT_FALSE(restricted.has_value());
  EXPECT_EQ(restricted.error().message, "无法限制 C:\\no such folder\\conf 的访问权限：" +
                                            platform::sys::WindowsErrorMessage(ERROR_PATH_NOT_FOUND));
}

}  // namespace
}  // namespace brindle::setup
