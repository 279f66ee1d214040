#include "browser/managed_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/sys/files/file.h"

namespace brindle::test {
namespace {

namespace fs = std::filesystem;

// The member that marks a file as the tests' own. Chromium takes it for a policy it does not
// know and ignores it; Firefox reads nothing but "policies".
constexpr std::string_view kMark = "written_by_brindle_browser_tests";

bool Ours(const fs::path& path) {
  const auto text = platform::sys::ReadFile(path.string());
  if (!text) return false;
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  return json.is_object() && json.contains(kMark);
}

}  // namespace

std::expected<ManagedPolicyFile, std::string> ManagedPolicyFile::Write(const fs::path& path, nlohmann::json policy) {
  std::vector<fs::path> made_folders;
  for (fs::path folder = path.parent_path(); !fs::exists(folder); folder = folder.parent_path()) {
    made_folders.insert(made_folders.begin(), folder);
  }
  std::error_code error;
  for (const auto& folder : made_folders) {
    if (!fs::create_directory(folder, error) && error)
      return std::unexpected("cannot make " + folder.string() + ": " + error.message());
  }
  std::reverse(made_folders.begin(), made_folders.end());
  ManagedPolicyFile written(fs::path(), std::move(made_folders));  // removes the folders again on failure

  // O_EXCL: a file of that name that appeared meanwhile is never written over.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno) +
                           (errno == EEXIST ? " (a policy file that these tests did not write is in the way)" : ""));
  }
  written.path_ = path;
  policy[std::string(kMark)] = "a browser test wrote this and removes it when it ends";
  const std::string text = policy.dump(2) + "\n";
  const bool complete = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  if (!complete) return std::unexpected("cannot write " + path.string());
  return written;
}

std::expected<void, std::string> ManagedPolicyFile::RemoveLeftover(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) return {};
  if (!Ours(path)) {
    return std::unexpected(path.string() +
                           " exists and these tests did not write it: they neither change nor remove it, and cannot "
                           "run while it is there");
  }
  if (!fs::remove(path, error)) return std::unexpected("cannot remove " + path.string() + ": " + error.message());
  return {};
}

ManagedPolicyFile::ManagedPolicyFile(ManagedPolicyFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), made_folders_(std::exchange(other.made_folders_, {})) {}

ManagedPolicyFile::~ManagedPolicyFile() {
  std::error_code error;
  if (!path_.empty() && !fs::remove(path_, error)) {
    ADD_FAILURE() << "cannot remove the policy file " << path_ << ": " << error.message();
  }
  for (const auto& folder : made_folders_) fs::remove(folder, error);  // fails, as it should, while not empty
}

}  // namespace brindle::test
