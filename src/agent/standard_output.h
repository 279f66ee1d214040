#pragma once

#include <string_view>

namespace brindle::agent {

// The few texts the agent writes to standard output by rule, whatever the log settings: the
// network diagnostics of the identity and address steps ("fail to get net interfaces: ...") and
// the MC client's "send data error". Written as they are, without a line break, and flushed.
void PrintNotice(std::string_view text);

}  // namespace brindle::agent
