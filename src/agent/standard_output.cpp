#include "agent/standard_output.h"

#include <cstdio>

namespace brindle::agent {

void PrintNotice(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace brindle::agent
