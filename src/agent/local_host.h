#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindle::agent {

// Whether the Host header of a request names this machine: localhost or a name under it, an IP
// literal, or one of the machine's own names (lower case, as platform::sys::MachineHostNames gives
// them), with or without a port, in any case, with or without the trailing dot of a full name. A
// page that reached the agent through DNS rebinding sends its own site's name instead. A request
// without the header (browsers always send it) names nothing foreign and passes.
bool HostNamesThisMachine(std::string_view host_header, const std::vector<std::string>& machine_names);

}  // namespace brindle::agent
