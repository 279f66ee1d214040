#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

// The policy files the installed browsers read, where the tests write theirs: one file of our own
// name among Chromium's managed policies, and Firefox's one system-wide policies.json.
inline constexpr std::string_view kChromiumPolicyFile = "/etc/chromium/policies/managed/brindle-browser-tests.json";
inline constexpr std::string_view kFirefoxPolicyFile = "/etc/firefox/policies/policies.json";
// Firefox reads this one only while the file above is absent: one of ours there would hide it.
inline constexpr std::string_view kFirefoxDistributionPolicyFile = "/usr/lib/firefox-esr/distribution/policies.json";

// A browser policy file written by a test into the system's policy folders, as an administrator
// would; it reaches every browser started while it exists, so it lives no longer than the test.
// The file carries a member that marks it as the tests' own, so that only such a file is ever
// replaced or removed.
class ManagedPolicyFile {
 public:
  // Writes the policy object with the mark added; refuses when a file of that name exists.
  static std::expected<ManagedPolicyFile, std::string> Write(const std::filesystem::path& path, nlohmann::json policy);
  // Removes a file of the tests' own left at the path by a test that was killed; an error when
  // the file there is somebody else's, which is left as it is.
  static std::expected<void, std::string> RemoveLeftover(const std::filesystem::path& path);

  ManagedPolicyFile(ManagedPolicyFile&& other) noexcept;
  ManagedPolicyFile& operator=(ManagedPolicyFile&&) = delete;
  ManagedPolicyFile(const ManagedPolicyFile&) = delete;
  ManagedPolicyFile& operator=(const ManagedPolicyFile&) = delete;
  ~ManagedPolicyFile();  // removes the file, and the folders made for it once they are empty

 private:
  ManagedPolicyFile(std::filesystem::path path, std::vector<std::filesystem::path> made_folders)
      : path_(std::move(path)), made_folders_(std::move(made_folders)) {}

  std::filesystem::path path_;                       // empty once moved from
  std::vector<std::filesystem::path> made_folders_;  // innermost first
};

}  // namespace brindle::test
