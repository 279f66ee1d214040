#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <source_location>
#include <string>
#include <string_view>

namespace brindle::fuzz {

// A broken property is a finding: report it and abort, so libFuzzer keeps the input.
[[noreturn]] inline void Fail(std::string_view what, std::source_location where) {
  std::fprintf(stderr, "%s:%u: property broken: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace brindle::fuzz

// The message is built only when the property is broken: the checks run for every byte of output.
#define FUZZ_CHECK(condition, message)                                                 \
  do {                                                                                 \
    if (!(condition)) ::brindle::fuzz::Fail((message), std::source_location::current()); \
  } while (false)

namespace brindle::fuzz {

// The bytes as an escaped one-line string, for reports.
inline std::string Shown(std::string_view bytes) {
  std::string shown = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      shown += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      shown += escape;
    }
  }
  return shown + "\"";
}

// A directory of the fuzzing process's own, removed when the process ends normally.
class ScratchDir {
 public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() / ("brindle-fuzz-" + std::to_string(getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace brindle::fuzz
