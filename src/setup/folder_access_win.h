#pragma once

#include <windows.h>

#include <expected>
#include <memory>
#include <string>

#include "platform/error.h"

namespace brindle::setup {

// Gives the folder a protected list of rights: full control for LocalSystem (the service) and the
// Administrators group, inherited by everything in it and by what is made in it later; no one
// else reads it. conf\ holds the MC secret.
std::expected<void, platform::Error> RestrictToAdministrators(const std::wstring& folder);

// The list of rights that RestrictToAdministrators sets (freed with LocalFree).
struct LocalFreeDeleter {
  void operator()(ACL* acl) const { LocalFree(acl); }
};
using UniqueAcl = std::unique_ptr<ACL, LocalFreeDeleter>;
std::expected<UniqueAcl, platform::Error> AdministratorsOnlyAcl();

}  // namespace brindle::setup
