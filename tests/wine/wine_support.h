#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/running_agent.h"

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

// The agent as `start` says, under Wine in the test prefix, from `working_directory` (by default the
// deployment's folder); Wine takes its time to start on a busy machine.
inline AgentStart UnderWine(AgentStart start, const std::filesystem::path& working_directory = {}) {
  start.launcher = Prefixed({BRINDLE_WINE64});
  start.process = WineOptions(working_directory);
  start.listen_timeout = std::chrono::seconds(60);
  return start;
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

// Starts the prefix's wineserver and returns once it takes connections, so that no Windows program
// of the test starts one itself, racing a server of the previous test that is still going away;
// empty on success, else what went wrong. One that already runs is kept.
inline std::string StartWineServer(const ProcessOptions& options) {
  using namespace std::chrono_literals;
  // Once the server's lock is gone the old server has ended; --wait returns at once without one.
  const Completed waited = RunToEnd({BRINDLE_WINESERVER, "--wait"}, options, 60s);
  if (waited.status != 0) return "wineserver --wait: status " + std::to_string(waited.status) + " " + waited.err;
  // Without --foreground the server's first process ends once the server listens.
  const Completed started = RunToEnd({BRINDLE_WINESERVER, "--persistent"}, options, 60s);
  constexpr int kAlreadyRunning = 2;
  if (started.status != 0 && started.status != kAlreadyRunning) {
    return "wineserver --persistent: status " + std::to_string(started.status) + " " + started.err;
  }
  return "";
}

// Ends the prefix's wineserver and the programs still attached to it, and waits until it is gone.
inline void StopWineServer(const ProcessOptions& options) {
  using namespace std::chrono_literals;
  RunToEnd({BRINDLE_WINESERVER, "--kill"}, options, 30s);
  RunToEnd({BRINDLE_WINESERVER, "--wait"}, options, 30s);
}

inline std::vector<std::string> Wine(const std::filesystem::path& exe, std::vector<std::string> args) {
  args.insert(args.begin(), {BRINDLE_WINE64, exe.string()});
  return args;
}

}  // namespace brindle::test
