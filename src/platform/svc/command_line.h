#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindle::platform::svc {

// One argument written so that the Windows command-line parser reads it back unchanged: in double
// quotes when it holds a blank or a tab (or is empty), with a quote escaped by a backslash and the
// backslashes before a quote, or before the closing quote, doubled.
std::string QuoteArgument(std::string_view argument);

// The executable and its arguments, each quoted as needed, separated by single blanks.
std::string CommandLine(std::string_view executable, const std::vector<std::string>& arguments);

}  // namespace brindle::platform::svc
