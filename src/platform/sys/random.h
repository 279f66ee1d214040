#pragma once

#include <cstdint>

namespace brindle::platform::sys {

// A whole number drawn uniformly from [0, bound) by the process-wide generator, which is seeded
// once per process from the operating system's entropy source. Safe from any thread.
std::uint64_t RandomBelow(std::uint64_t bound);

}  // namespace brindle::platform::sys
