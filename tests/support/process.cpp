#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/sys/files/file.h"

extern char** environ;

namespace brindle::test {
namespace {

std::string TemporaryOutputPath(std::string_view stream) {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("brindle-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + "." + std::string(stream)))
      .string();
}

std::vector<std::string> MergedEnvironment(const ProcessOptions& options) {
  std::vector<std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (options.environment.contains(name)) continue;
    if (std::find(options.unset_environment.begin(), options.unset_environment.end(), name) !=
        options.unset_environment.end()) {
      continue;
    }
    merged.push_back(text);
  }
  for (const auto& [name, value] : options.environment) merged.push_back(name + "=" + value);
  return merged;
}

}  // namespace

void InitDefaultSignals(posix_spawnattr_t& attributes, short extra_flags) {
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes,
                           static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

Process::Process(const std::vector<std::string>& argv, const ProcessOptions& options)
    : stdout_path_(TemporaryOutputPath("out")), stderr_path_(TemporaryOutputPath("err")) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  posix_spawnattr_t attributes;
  InitDefaultSignals(attributes, options.own_process_group ? POSIX_SPAWN_SETPGROUP : 0);
  if (options.own_process_group) posix_spawnattr_setpgroup(&attributes, 0);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = MergedEnvironment(options);
  auto arg_pointers = Pointers(args);
  auto env_pointers = Pointers(env);
  const int error = posix_spawnp(&pid_, args[0].c_str(), &actions, &attributes, arg_pointers.data(),
                                 env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  own_process_group_ = options.own_process_group;
}

Process::~Process() {
  if (!status_) {
    // Until it is reaped, the child holds its pid, so the group id names only what it started.
    kill(own_process_group_ ? -pid_ : pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (pidfd_ >= 0) close(pidfd_);
  std::filesystem::remove(stdout_path_);
  std::filesystem::remove(stderr_path_);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pidfd_ >= 0) {
    pollfd ready{.fd = pidfd_, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  }
  if (own_process_group_) {
    // The helpers end while the ended child, not yet reaped, still holds the group's id.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (pidfd_ >= 0 ? 0 : WNOHANG)) == 0 &&
        info.si_pid == pid_) {
      kill(-pid_, SIGKILL);
    }
  }
  int raw = 0;
  if (waitpid(pid_, &raw, pidfd_ >= 0 ? 0 : WNOHANG) == pid_) status_ = DecodeStatus(raw);
  return status_;
}

void Process::Signal(int signal_number) {
  if (!status_) kill(pid_, signal_number);
}

std::string Process::Stdout() const { return platform::sys::ReadFile(stdout_path_).value_or(""); }
std::string Process::Stderr() const { return platform::sys::ReadFile(stderr_path_).value_or(""); }

Completed RunToEnd(const std::vector<std::string>& argv, const ProcessOptions& options,
                   std::chrono::milliseconds timeout) {
  Process process(argv, options);
  const auto status = process.Wait(timeout);
  return Completed{status.value_or(-1), process.Stdout(), process.Stderr()};
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace brindle::test
