#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::test {

// How to start a browser around the throwaway folder it is given for its home, profile and
// caches (the function that makes it may also write files into the folder).
struct BrowserCommand {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment = {};
  bool devtools_pipe = false;  // Chromium's --remote-debugging-pipe: commands on fd 3, answers on fd 4
};

// Wraps the whole command line, e.g. to run it in a network namespace.
using CommandWrapper = std::function<std::vector<std::string>(std::vector<std::string>)>;

// A browser under brindle_browser_reaper, with a throwaway folder. When this ends, every process
// the browser started is gone (the helpers that left its process group too) and so is the folder.
class BrowserProcess {
 public:
  BrowserProcess(std::string_view name, const std::function<BrowserCommand(const std::filesystem::path&)>& make_command,
                 const CommandWrapper& wrap = {});
  BrowserProcess(const BrowserProcess&) = delete;
  BrowserProcess& operator=(const BrowserProcess&) = delete;
  ~BrowserProcess();

  // Waits for the browser to end by itself (with everything it started); its exit status, or
  // nothing when it still runs after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // What a failure message needs: how the browser ended, if it did, and its standard error.
  std::string Diagnostics() const;

  // The ends of the DevTools pipe, when the command asked for one (else -1).
  int devtools_commands() const { return to_browser_; }
  int devtools_answers() const { return from_browser_; }

 private:
  void End();

  std::string name_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
  int to_browser_ = -1;
  int from_browser_ = -1;
};

}  // namespace brindle::test
