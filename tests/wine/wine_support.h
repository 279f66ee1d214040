#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace brindle::test {

inline const std::filesystem::path kWindowsBuild = BRINDLE_WINDOWS_BUILD_DIR;

// Wine quietly, in the test prefix, without display or Mono/Gecko prompts.
inline ProcessOptions WineOptions(const std::filesystem::path& working_directory) {
  return {.working_directory = working_directory.string(),
          .environment = {{"WINEPREFIX", BRINDLE_WINE_PREFIX},
                          {"WINEDEBUG", "-all"},
                          {"WINEDLLOVERRIDES", "mscoree,mshtml="}},
          .unset_environment = {"DISPLAY", "WAYLAND_DISPLAY"}};
}

// The output of a GoogleTest run nested in a test, fit to print there: CTest takes "[  SKIPPED ]"
// anywhere in a test's output for a skip, which would hide a failed inner run.
inline std::string NestedTestOutput(std::string text) {
  constexpr std::string_view kMarker = "[  SKIPPED ]";
  for (std::size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at)) {
    text.replace(at, kMarker.size(), "[  skipped ]");
  }
  return text;
}

inline std::vector<std::string> Wine(const std::filesystem::path& exe, std::vector<std::string> args) {
  args.insert(args.begin(), {BRINDLE_WINE64, exe.string()});
  return args;
}

}  // namespace brindle::test
