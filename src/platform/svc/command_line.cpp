#include "platform/svc/command_line.h"

#include "platform/text/ascii.h"

namespace brindle::platform::svc {

std::string QuoteArgument(std::string_view argument) {
  const bool quoted = argument.empty() || argument.find_first_of(text::kSpaceAndTab) != std::string_view::npos;
  std::string written;
  if (quoted) written += '"';
  std::size_t backslashes = 0;  // the run of backslashes not yet written
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      written.append(backslashes * 2 + 1, '\\');
    } else {
      written.append(backslashes, '\\');
    }
    backslashes = 0;
    written += c;
  }
  written.append(quoted ? backslashes * 2 : backslashes, '\\');
  if (quoted) written += '"';
  return written;
}

std::string CommandLine(std::string_view executable, const std::vector<std::string>& arguments) {
  std::string line = QuoteArgument(executable);
  for (const std::string& argument : arguments) line += ' ' + QuoteArgument(argument);
  return line;
}

}  // namespace brindle::platform::svc
