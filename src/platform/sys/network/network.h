#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/error.h"

namespace brindle::platform::sys {

// An address the system assigns to an interface: 4 bytes (IPv4) or 16 (IPv6), with the length
// of its network prefix, or -1 when it carries none.
struct InterfaceAddress {
  std::vector<std::uint8_t> bytes;
  int prefix_length = -1;
};

// The hardware (MAC) address bytes of every interface, in the order in which the system lists
// the interfaces; interfaces without one give an empty or all-zero list of bytes.
std::expected<std::vector<std::vector<std::uint8_t>>, Error> HardwareAddresses();

// Every address assigned to any interface, in the order the system lists them.
std::expected<std::vector<InterfaceAddress>, Error> InterfaceAddresses();

// The names this machine answers to by itself, in lower case: its host name and, where the system
// holds it locally, the same name with its domain. No name server is asked.
std::vector<std::string> MachineHostNames();

// Whether a listener should set SO_REUSEADDR: on POSIX it only lets a restarted server bind while
// old connections linger; on Windows it would let a second server take the same port, so there a
// busy port must stay an error.
bool ListenersReuseAddress();

}  // namespace brindle::platform::sys
