#include "support/deployment.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "platform/sys/files/file.h"

namespace brindle::test {
namespace fs = std::filesystem;

Deployment::Deployment(const fs::path& binary, const fs::path& parent) {
  static std::atomic<int> counter{0};
  dir_ = parent /
         ("brindle-deploy-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  binary_ = dir_ / binary.filename();
  fs::copy_file(binary, binary_);
  fs::copy(fs::path(BRINDLE_SOURCE_DIR) / "views", dir_ / "views", fs::copy_options::recursive);
}

Deployment::~Deployment() {
  std::error_code ignored;
  // Rotated logs are read-only; give write access back so that everything can go.
  for (auto it = fs::recursive_directory_iterator(dir_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(dir_, ignored);
}

void Deployment::WriteConfig(std::string_view text, std::string_view name) const {
  WriteFile(fs::path("conf") / name, text);
}

void Deployment::WriteFile(const fs::path& relative, std::string_view text) const {
  WriteTextFile(dir_ / relative, text);
}

std::string Deployment::ReadFile(const fs::path& relative) const {
  return platform::sys::ReadFile((dir_ / relative).string()).value_or("");
}

bool Deployment::Exists(const fs::path& relative) const { return fs::exists(dir_ / relative); }

void WriteTextFile(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

}  // namespace brindle::test
