#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error.h"

// What the system's cryptography provides: digests and random numbers.
namespace brindle::platform::sys {

// The MD5 digest of bytes as 32 lowercase hexadecimal digits.
std::expected<std::string, Error> Md5Hex(std::string_view bytes);

// A whole number drawn uniformly from [0, bound) by the process-wide generator, which is seeded
// once per process from the operating system's entropy source. Safe from any thread.
std::uint64_t RandomBelow(std::uint64_t bound);

}  // namespace brindle::platform::sys
