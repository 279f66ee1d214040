#include "platform/sys/process/process.h"

namespace brindle::platform::sys {

std::vector<std::string> CommandLineArguments(int argc, char** argv) { return {argv, argv + argc}; }

}  // namespace brindle::platform::sys
