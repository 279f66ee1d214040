#include "browser/browser_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "platform/sys/files/file.h"
#include "support/process.h"

extern char** environ;

namespace brindle::test {
namespace {

namespace fs = std::filesystem;

fs::path MakeFolder(std::string_view name) {
  std::string pattern = (fs::temp_directory_path() / ("brindle-" + std::string(name) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder for " + std::string(name));
  return pattern;
}

std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (!overrides.contains(text.substr(0, text.find('=')))) merged.push_back(text);
  }
  for (const auto& [name, value] : overrides) merged.push_back(name + "=" + value);
  return merged;
}

// A pipe whose ends lie above the numbers the browser's ends are moved to (3 and 4), so that
// moving one never lands on the other.
struct Pipe {
  int read = -1;
  int write = -1;
};
Pipe HighPipe() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  Pipe high{fcntl(ends[0], F_DUPFD_CLOEXEC, 10), fcntl(ends[1], F_DUPFD_CLOEXEC, 10)};
  close(ends[0]);
  close(ends[1]);
  return high;
}

}  // namespace

BrowserProcess::BrowserProcess(std::string_view name,
                               const std::function<BrowserCommand(const std::filesystem::path&)>& make_command,
                               const CommandWrapper& wrap)
    : name_(name), folder_(MakeFolder(name)) {
  const BrowserCommand command = make_command(folder_);
  std::vector<std::string> argv = {BRINDLE_BROWSER_REAPER};
  argv.insert(argv.end(), command.argv.begin(), command.argv.end());
  if (wrap) argv = wrap(std::move(argv));

  const std::string stdout_path = (folder_ / "stdout").string();
  const std::string stderr_path = (folder_ / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Pipe commands;
  Pipe answers;
  if (command.devtools_pipe) {
    commands = HighPipe();
    answers = HighPipe();
    posix_spawn_file_actions_adddup2(&actions, commands.read, 3);
    posix_spawn_file_actions_adddup2(&actions, answers.write, 4);
  }
  posix_spawnattr_t attributes;
  InitDefaultSignals(attributes);

  std::vector<std::string> environment = MergedEnvironment(command.environment);
  auto arg_pointers = Pointers(argv);
  auto env_pointers = Pointers(environment);
  const int error =
      posix_spawnp(&pid_, argv[0].c_str(), &actions, &attributes, arg_pointers.data(), env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (command.devtools_pipe) {
    close(commands.read);
    close(answers.write);
    to_browser_ = commands.write;
    from_browser_ = answers.read;
  }
  if (error != 0) {
    pid_ = -1;
    End();
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
  }
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
}

BrowserProcess::~BrowserProcess() { End(); }

std::optional<int> BrowserProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ < 0) return status_;
  pollfd ended{.fd = pidfd_, .events = POLLIN, .revents = 0};
  if (poll(&ended, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  int raw = 0;
  if (waitpid(pid_, &raw, 0) == pid_) status_ = DecodeStatus(raw);
  return status_;
}

std::string BrowserProcess::Stdout() const {
  return platform::sys::ReadFile((folder_ / "stdout").string()).value_or("");
}
std::string BrowserProcess::Stderr() const {
  return platform::sys::ReadFile((folder_ / "stderr").string()).value_or("");
}

std::string BrowserProcess::Diagnostics() const {
  const std::string ended = status_ ? name_ + " exit status " + std::to_string(*status_) : name_ + " still running";
  return ended + "; its standard error:\n" + Stderr();
}

void BrowserProcess::End() {
  if (pid_ >= 0 && !status_) {
    // The reaper ends the browser and everything it started before it exits itself.
    kill(pid_, SIGTERM);
    if (!Wait(std::chrono::seconds(60))) {
      ADD_FAILURE() << "brindle_browser_reaper did not end " << name_ << " within 60 s";
      kill(pid_, SIGKILL);
      int raw = 0;
      waitpid(pid_, &raw, 0);
    }
  }
  for (int* fd : {&pidfd_, &to_browser_, &from_browser_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

}  // namespace brindle::test
