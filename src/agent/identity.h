#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/sys/network/network.h"

// The machine token: made from the PC's hardware addresses and chance, kept in runtime/token.
namespace brindle::agent {

// Where the hardware addresses come from: the system's list unless a caller gives another.
using HardwareAddressSource = std::function<std::expected<std::vector<std::vector<std::uint8_t>>, platform::Error>()>;

// The hardware address text of every interface that has one ("00:1a:2b:3c:4d:5e"), in the order
// the source lists them; empty and all-zero addresses are left out. On failure prints "fail to
// get net interfaces: ..." and returns none.
std::vector<std::string> GetMacAddrs(const HardwareAddressSource& source = platform::sys::HardwareAddresses);

// The hardware address text of raw bytes.
std::string HardwareAddressText(const std::vector<std::uint8_t>& bytes);

// n characters drawn uniformly from alphabet (code points; the 62 letters and digits a-z, A-Z,
// 0-9 when empty), as UTF-8.
std::string RandomString(std::size_t n, std::u32string_view alphabet = {});

// A new machine token: the MD5 of the hardware addresses joined with "," followed by ten random
// characters, as 32 lowercase hex digits. Empty only when no digest can be made.
std::string GetMachineCode();

// The token step of start-up: the token in R's runtime/token, made and stored when the file is
// missing or empty. Returns the token the refresher starts with.
std::string TokenStep(const std::string& root);

}  // namespace brindle::agent
