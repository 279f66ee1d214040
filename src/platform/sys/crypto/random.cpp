#include "platform/sys/crypto/crypto.h"

#include <mutex>
#include <random>

namespace brindle::platform::sys {

std::uint64_t RandomBelow(std::uint64_t bound) {
  // The one process-wide generator; seeding it from the entropy source keeps tokens unpredictable
  // from the hardware addresses alone and different in every process.
  static std::mutex mutex;
  static std::mt19937_64 generator = [] {
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<std::uint64_t> draw(0, bound - 1);
  std::lock_guard lock(mutex);
  return draw(generator);
}

}  // namespace brindle::platform::sys
