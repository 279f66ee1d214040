#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sys/network/network.h"

// The local web addresses the agent publishes in runtime/addr for the MC and the status page.
namespace brindle::agent {

// The IPv4 addresses (also IPv4-mapped ones) with a prefix that are not loopback, dotted, in the
// order listed; on failure prints "fail to get net interface addrs: ..." and returns none.
std::vector<std::string> GetIPs();
// The same choice over a given list, for callers that already hold it.
std::vector<std::string> SelectIPs(const std::vector<platform::sys::InterfaceAddress>& addresses);
// The same choice over the system's current list, or the listing's error, printing nothing.
std::expected<std::vector<std::string>, platform::Error> ListIPs();

// The address step of start-up: writes runtime/addr from the current addresses and the configured
// port text.
void AddressStep(const std::string& root, const std::string& port);
// The address step's writing part, for a given list of addresses.
void WriteAddresses(const std::string& root, const std::string& port, const std::vector<std::string>& ips);

// The entries of runtime/addr, "http://<ip>:<port>", in the order of ips.
std::vector<std::string> AddressEntries(std::string_view port, const std::vector<std::string>& ips);
// Replaces runtime/addr atomically with the entries joined by ",", logging nothing.
std::expected<void, platform::Error> WriteAddressEntries(const std::string& root,
                                                         const std::vector<std::string>& entries);

}  // namespace brindle::agent
