#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/sys/files/path.h"

namespace brindle::test {

// The system's text for an error, as the file routines put it after their own words: the errno's
// on Linux, the Windows code's (ERROR_FILE_NOT_FOUND 2, ERROR_ACCESS_DENIED 5) on Windows.
inline std::string SystemErrorText([[maybe_unused]] int posix_error, [[maybe_unused]] int windows_error) {
#ifdef _WIN32
  return platform::ErrorCodeText(std::error_code(windows_error, std::system_category()));
#else
  return platform::ErrorCodeText(std::error_code(posix_error, std::generic_category()));
#endif
}

// A fresh directory for one test, removed with its content afterwards.
class TempDir {
 public:
  TempDir() {
    // Shared by all objects in the process, so two made within one clock tick still get different
    // names.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("brindle-unit-" + std::to_string(Clock()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    // The error_code overloads are used because a destructor must not throw.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      // Entries that a test made read-only could otherwise stop the removal.
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
    }
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  // A path below the directory, as the UTF-8 string the program's routines take.
  std::string operator/(std::string_view relative) const {
    return platform::sys::Utf8FromPath(path_ / platform::sys::PathFromUtf8(relative).value());
  }

 private:
  static long long Clock() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::filesystem::path path_;
};

}  // namespace brindle::test
