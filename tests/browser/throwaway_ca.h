#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "browser/page_server.h"

namespace brindle::test {

// A certificate authority made afresh with openssl for one test, as a company's own CA, and a
// server certificate it issued; its folder, with the keys, is removed when this ends.
class ThrowawayCa {
 public:
  // The server certificate is for the given addresses and names ("IP:10.77.0.1", "DNS:intranet.test").
  static std::expected<ThrowawayCa, std::string> Make(const std::vector<std::string>& subject_alt_names);
  ThrowawayCa(ThrowawayCa&& other) noexcept;
  ThrowawayCa& operator=(ThrowawayCa&&) = delete;
  ThrowawayCa(const ThrowawayCa&) = delete;
  ThrowawayCa& operator=(const ThrowawayCa&) = delete;
  ~ThrowawayCa();

  std::filesystem::path certificate() const { return folder_ / "ca.pem"; }  // what a browser is told to trust
  TlsIdentity server() const { return {.certificate_chain = folder_ / "server.pem", .key = folder_ / "server.key"}; }

 private:
  explicit ThrowawayCa(std::filesystem::path folder) : folder_(std::move(folder)) {}

  std::filesystem::path folder_;  // empty once moved from
};

// Why no CA can be made here or no browser told to trust one (openssl or certutil is absent).
std::expected<void, std::string> CaToolsPresent();

// Makes an NSS certificate database in the folder (the one Chromium keeps in ~/.pki/nssdb and
// Firefox in its profile) that trusts the CA for web sites. Throws when certutil fails.
void TrustInNssDatabase(const std::filesystem::path& folder, const std::filesystem::path& ca_certificate);

}  // namespace brindle::test
