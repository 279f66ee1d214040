#include <signal.h>

#include "platform/svc/service.h"

namespace brindle::platform::svc {
namespace {

std::unexpected<Error> NoServiceManager() {
  return std::unexpected(
      Error{"此命令用于管理 Windows 服务；在 Linux 上代理程序在前台运行，要作为服务运行，请使用随程序提供的 "
            "systemd 单元 brindle.service"});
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
