#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindle::test {

struct ProcessOptions {
  std::string working_directory = {};
  std::map<std::string, std::string> environment = {};  // added to (or replacing) the test's environment
  std::vector<std::string> unset_environment = {};
  // The child leads a new process group, and the destructor kills the whole group, for programs
  // such as Chromium that leave helper processes behind.
  bool own_process_group = false;
};

// A child process whose standard output and error go to files, read back on demand. The
// destructor kills the process (by pid) if it still runs, or its whole group when it leads one.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcessOptions& options);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // The exit status (128 + signal for a signal), or nothing when the process did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int signal_number);
  pid_t pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool own_process_group_ = false;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

// Spawn attributes under which the child starts with default signal handling and an empty mask,
// whatever the test runner set, with extra_flags (POSIX_SPAWN_SETPGROUP, say) set as well.
void InitDefaultSignals(posix_spawnattr_t& attributes, short extra_flags = 0);

// The pointers execve and posix_spawn take, into texts, ended by a null pointer.
std::vector<char*> Pointers(std::vector<std::string>& texts);

// A status from waitpid as the tests report it: the exit status, 128 + signal, or -1.
int DecodeStatus(int raw);

// Runs a command to its end and returns its exit status.
struct Completed {
  int status = -1;
  std::string out;
  std::string err;
};
Completed RunToEnd(const std::vector<std::string>& argv, const ProcessOptions& options,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls condition every 20 ms until it holds or the timeout passes (for files another process
// writes; there is nothing to wait on).
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace brindle::test
