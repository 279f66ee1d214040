#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace brindle::test {

// A Wine prefix of a test program's own, made fresh, with a wineserver kept running for its life:
// a service lives only as long as the prefix's wineserver. `environment` goes to every Wine
// process of the prefix (LANG for a locale, say).
class WinePrefix {
 public:
  explicit WinePrefix(std::filesystem::path dir, std::map<std::string, std::string> environment = {});
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;
  ~WinePrefix();

  // Makes the prefix anew and starts its wineserver; false (with the reason in `why`) on failure.
  bool Boot(std::string& why);

  ProcessOptions Options(const std::filesystem::path& working_directory = std::filesystem::temp_directory_path()) const;
  std::vector<std::string> Command(const std::string& program, std::vector<std::string> args) const;
  // Runs a Windows program (a path or one of Wine's own, such as "sc") to its end.
  Completed Run(const std::string& program, std::vector<std::string> args,
                const std::filesystem::path& working_directory = std::filesystem::temp_directory_path()) const;

  // The values of a registry key as `reg export` writes them: strings as they are, numbers as
  // "dword:0000000a", expandable strings as "expand:" and their text. Nothing when there is no key.
  std::optional<std::map<std::string, std::string>> RegistryValues(std::string_view key) const;
  // The service's state as `sc query` shows it ("RUNNING", "STOPPED"), or empty when not installed.
  std::string ServiceState(std::string_view service) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> environment_;
  std::optional<Process> wineserver_;
};

// The Windows spelling of a Linux path, through Wine's Z: drive.
std::string WindowsPath(const std::filesystem::path& unix_path);
std::string Utf8FromUtf16Le(std::string_view bytes);
// The pids of the processes running the given Windows program, with or without arguments (Wine
// shows the command line as their arguments), so that a test can end a service it left behind.
std::vector<pid_t> ProcessesRunning(const std::string& windows_program);

}  // namespace brindle::test
