#include "browser/throwaway_ca.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace brindle::test {
namespace {

namespace fs = std::filesystem;

std::expected<void, std::string> RunTool(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& argument : argv) command += (command.empty() ? "" : " ") + argument;
  try {
    const Completed done = RunToEnd(argv, {}, std::chrono::seconds(60));
    if (done.status != 0)
      return std::unexpected(command + " failed (" + std::to_string(done.status) + "): " + done.err);
  } catch (const std::runtime_error& error) {
    return std::unexpected(command + ": " + error.what());
  }
  return {};
}

}  // namespace

std::expected<ThrowawayCa, std::string> ThrowawayCa::Make(const std::vector<std::string>& subject_alt_names) {
  std::string pattern = (fs::temp_directory_path() / "brindle-ca-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected("cannot make a folder for the CA");
  ThrowawayCa ca{fs::path(pattern)};  // from here on removed again if a later step fails
  const fs::path& folder = ca.folder_;
  std::string names;
  for (const auto& name : subject_alt_names) names += (names.empty() ? "" : ",") + name;
  std::ofstream(folder / "server.ext") << "subjectAltName=" << names
                                       << "\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                          "extendedKeyUsage=serverAuth\n";
  const std::string openssl = BRINDLE_OPENSSL;
  const std::vector<std::vector<std::string>> steps = {
      {openssl,
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:P-256",
       "-nodes",
       "-keyout",
       (folder / "ca.key").string(),
       "-out",
       (folder / "ca.pem").string(),
       "-days",
       "2",
       "-subj",
       "/O=Brindle tests/CN=Throwaway company CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       (folder / "server.key").string(), "-out", (folder / "server.csr").string(), "-subj",
       "/O=Brindle tests/CN=Intranet server"},
      {openssl, "x509", "-req", "-in", (folder / "server.csr").string(), "-CA", (folder / "ca.pem").string(), "-CAkey",
       (folder / "ca.key").string(), "-set_serial", "2", "-days", "2", "-extfile", (folder / "server.ext").string(),
       "-out", (folder / "server.pem").string()},
  };
  for (const auto& step : steps) {
    if (auto done = RunTool(step); !done) return std::unexpected(done.error());
  }
  return ca;
}

ThrowawayCa::ThrowawayCa(ThrowawayCa&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}

ThrowawayCa::~ThrowawayCa() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

std::expected<void, std::string> CaToolsPresent() {
  struct Tool {
    std::string name;
    std::string path;
    std::string package;
  };
  for (const Tool& tool :
       {Tool{"openssl", BRINDLE_OPENSSL, "openssl"}, Tool{"certutil", BRINDLE_CERTUTIL, "libnss3-tools"}}) {
    const std::string installs = " (scripts/install-deps installs " + tool.package + ")";
    if (tool.path.empty())
      return std::unexpected(tool.name + " was not found when the build was configured" + installs);
    if (access(tool.path.c_str(), X_OK) != 0)
      return std::unexpected(tool.name + " is gone from " + tool.path + installs);
  }
  return {};
}

void TrustInNssDatabase(const fs::path& folder, const fs::path& ca_certificate) {
  fs::create_directories(folder);
  const std::string database = "sql:" + folder.string();
  for (const auto& step :
       std::vector<std::vector<std::string>>{{BRINDLE_CERTUTIL, "-N", "-d", database, "--empty-password"},
                                             {BRINDLE_CERTUTIL, "-A", "-d", database, "-n", "Throwaway company CA",
                                              "-t", "C,,", "-i", ca_certificate.string()}}) {
    if (auto done = RunTool(step); !done) throw std::runtime_error(done.error());
  }
}

}  // namespace brindle::test
