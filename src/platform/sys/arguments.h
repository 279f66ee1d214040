#pragma once

#include <string>
#include <vector>

namespace brindle::platform::sys {

// The command line as UTF-8 words, the program name first. On Windows they come from the wide
// command line, since main's argv is in the ANSI code page and loses what it cannot show.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace brindle::platform::sys
