#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"

namespace brindle::platform::svc {

// What the service layer drives: Start must return at once (a service manager waits for it),
// Stop asks the program to end and returns at once. Finish, called after Stop, returns once the
// program has done its last work (its last log lines written out), or after a bounded wait: under
// the service manager the service reports stopped only then, so that nothing of the process (the
// program file, the log) is still held when an installer sees the service stopped.
class Program {
 public:
  virtual ~Program() = default;
  virtual std::expected<void, Error> Start() = 0;
  virtual std::expected<void, Error> Stop() = 0;
  virtual void Finish() {}
};

// How the service is named and described to the service manager, and the words it is started with.
struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  std::vector<std::string> arguments;  // recorded for the installed service
};

// The service handle. Run runs the program (under the service manager where there is one,
// otherwise in the foreground until Ctrl+C); the four commands manage the installed service and
// fail without effect where no service manager exists.
class Service {
 public:
  Service(Program& program, ServiceDefinition definition) : program_(program), definition_(std::move(definition)) {}

  std::expected<void, Error> Run();
  std::expected<void, Error> Install();
  std::expected<void, Error> Uninstall();
  std::expected<void, Error> Start();
  std::expected<void, Error> Stop();

 private:
  Program& program_;
  ServiceDefinition definition_;
};

}  // namespace brindle::platform::svc
