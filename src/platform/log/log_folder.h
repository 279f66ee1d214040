#pragma once

namespace brindle::platform::log {

// Who chose the log file's folder, which decides whether a missing folder is made.
enum class LogFolder {
  kConfigured,  // a configured path: the folder is made only when the path is written with "/"
  kOwned,       // the program's own default path: the folder is always made (again)
};

}  // namespace brindle::platform::log
