#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace brindle::platform::log {

inline constexpr std::uint64_t kMebibyte = 1024 * 1024;
inline constexpr std::int64_t kDefaultMaxTotalMebibytes = 1024;

// A size given in MiB as bytes: 1024 MiB for anything below 1, and the largest byte count for a
// number of MiB too large to count in bytes.
constexpr std::uint64_t TotalBytesFromMebibytes(std::int64_t mebibytes) {
  if (mebibytes < 1) mebibytes = kDefaultMaxTotalMebibytes;
  const auto wanted = static_cast<std::uint64_t>(mebibytes);
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  return wanted > kLargest / kMebibyte ? kLargest : wanted * kMebibyte;
}

// When the live file is rotated before the next line is written, and how much its files may hold.
struct FileLimits {
  std::uint64_t max_lines = 10'000'000;
  std::uint64_t max_bytes = 268'435'456;
  // The live file and the rotated files beside it together (see FileOutput).
  std::uint64_t max_total_bytes = kDefaultMaxTotalMebibytes * kMebibyte;
};

// The live file rotates at a quarter of the total at most, which leaves the rest to the rotated
// files however small the total; at least one byte, so that an empty file is never rotated for
// its size.
constexpr std::uint64_t LiveFileMaxBytes(const FileLimits& limits) {
  return std::max<std::uint64_t>(1, std::min(limits.max_bytes, limits.max_total_bytes / 4));
}

// What the rotated files may hold after a clean-up: the total less the live file's share.
constexpr std::uint64_t RotatedFilesMaxBytes(const FileLimits& limits) {
  const std::uint64_t live = LiveFileMaxBytes(limits);
  return limits.max_total_bytes > live ? limits.max_total_bytes - live : 0;
}

}  // namespace brindle::platform::log
