#include <signal.h>

#include "platform/svc/service.h"

namespace brindle::platform::svc {
namespace {

std::unexpected<Error> NoServiceManager() {
  return std::unexpected(Error{
      "this command manages the Windows service; on Linux the agent runs in the foreground, as a "
      "systemd service with the unit brindle.service that comes beside the program"});
}

}  // namespace

std::expected<void, Error> Service::Run() {
  // SIGINT is blocked before Start creates any thread, so every thread inherits the mask and the
  // signal is taken here by sigwait rather than ending the process.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  if (auto started = program_.Start(); !started) return started;
  int signal_number = 0;
  while (sigwait(&interrupt, &signal_number) != 0) {
  }
  return program_.Stop();
}

std::expected<void, Error> Service::Install() { return NoServiceManager(); }
std::expected<void, Error> Service::Uninstall() { return NoServiceManager(); }
std::expected<void, Error> Service::Start() { return NoServiceManager(); }
std::expected<void, Error> Service::Stop() { return NoServiceManager(); }

}  // namespace brindle::platform::svc
