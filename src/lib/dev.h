#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sys/network.h"

namespace brindle::lib {

// Where the hardware addresses come from: the system's list unless a caller gives another.
using HardwareAddressSource =
    std::function<std::expected<std::vector<std::vector<std::uint8_t>>, platform::Error>()>;

// The hardware address text of every interface that has one ("00:1a:2b:3c:4d:5e"), in the order
// the source lists them; empty and all-zero addresses are left out. On failure prints "fail to
// get net interfaces: ..." and returns none.
std::vector<std::string> GetMacAddrs(const HardwareAddressSource& source = platform::sys::HardwareAddresses);

// n characters drawn uniformly from alphabet (code points; the 62 letters and digits a-z, A-Z,
// 0-9 when empty), as UTF-8.
std::string RandomString(std::size_t n, std::u32string_view alphabet = {});

// A new machine token: the MD5 of the hardware addresses joined with "," followed by ten random
// characters, as 32 lowercase hex digits. Empty only when no digest can be made.
std::string GetMachineCode();

// The IPv4 addresses (also IPv4-mapped ones) with a prefix that are not loopback, dotted, in the
// order listed; on failure prints "fail to get net interface addrs: ..." and returns none.
std::vector<std::string> GetIPs();
// The same choice over a given list, for callers that already hold it.
std::vector<std::string> SelectIPs(const std::vector<platform::sys::InterfaceAddress>& addresses);

// The hardware address text of raw bytes.
std::string HardwareAddressText(const std::vector<std::uint8_t>& bytes);

// Start-up steps: the token step returns the token the refresher starts with; the address step
// writes runtime/addr from the current addresses and the configured port text.
std::string TokenStep(const std::string& root);
void AddressStep(const std::string& root, const std::string& port);
// The address step's writing part, for a given list of addresses.
void WriteAddresses(const std::string& root, const std::string& port, const std::vector<std::string>& ips);

}  // namespace brindle::lib
