// Runs a browser so that nothing it starts outlives it. Browsers start helpers that leave the
// browser's process group (Chromium's crash handlers, Firefox's crash helper); as the child
// subreaper this program inherits every one of them, so once the browser has ended, or this
// program is told to end (SIGTERM, or its parent's death), it kills and reaps all its descendants
// and exits only when none is left.
//
// Usage: brindle_browser_reaper PROGRAM [ARGUMENTS...]
// Exits with the browser's status (128 + signal when a signal ended it) when the browser ended by
// itself, and with 143 when it was told to end first.
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kToldToEnd = 128 + SIGTERM;

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

// This program's children now: the browser, and every descendant whose parent has ended.
std::vector<pid_t> Children() {
  std::vector<pid_t> children;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return children;
  while (const dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
    for (pid_t pid = 0; list >> pid;) children.push_back(pid);
  }
  closedir(tasks);
  return children;
}

// Kills what is left, the browser's group first while the browser still holds its id, and reaps
// until no descendant remains: every descendant is a child of ours once its parent has been reaped.
void EndEverything(pid_t browser, bool browser_reaped) {
  if (!browser_reaped) kill(-browser, SIGKILL);
  for (;;) {
    for (const pid_t child : Children()) kill(child, SIGKILL);
    int raw = 0;
    if (waitpid(-1, &raw, 0) < 0 && errno == ECHILD) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const pid_t parent = getppid();
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    std::perror("prctl");
    return 2;
  }
  if (getppid() != parent) return kToldToEnd;  // the parent ended before it could have told us

  // The signals are taken one by one below, so none may interrupt or end this program meanwhile.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal_number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal_number);
  sigprocmask(SIG_BLOCK, &handled, nullptr);

  // The browser leads a group of its own and starts with default signal handling and no mask.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t browser = -1;
  const int error = posix_spawnp(&browser, argv[1], nullptr, &attributes, argv + 1, environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    std::perror(argv[1]);
    return 127;
  }

  std::optional<int> browser_status;
  while (!browser_status) {
    siginfo_t info{};
    if (sigwaitinfo(&handled, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) break;
    // Reap what has ended; the browser's group is killed before the browser is reaped, while its
    // id still names only the browser's group.
    for (;;) {
      siginfo_t ended{};
      if (waitid(P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0) break;
      if (ended.si_pid == browser) kill(-browser, SIGKILL);
      int raw = 0;
      waitpid(ended.si_pid, &raw, 0);
      if (ended.si_pid == browser) browser_status = DecodeStatus(raw);
    }
  }
  EndEverything(browser, browser_status.has_value());
  return browser_status.value_or(kToldToEnd);
}
