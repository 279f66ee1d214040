#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace brindle::platform::web {

// A byte range of a file, both ends inclusive and below the file's size.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// More ranges than this make the header count as malformed, so absurd headers cannot inflate the
// answer.
inline constexpr std::size_t kMaxRanges = 100;

// Parses a Range header ("bytes=0-99", "bytes=500-", "bytes=-200", several joined by commas) for a
// file of size bytes. An empty vector means "ignore the header and serve the whole file": an empty,
// malformed or non-byte header, or one with more than kMaxRanges ranges. Numbers too large for 64
// bits count as "very large": such a start is past the end, such an end or suffix length is
// clamped. Ranges starting at or past the end are dropped; when none is left (or size is 0) the
// result is an error of kind kUnsatisfiable (answer 416). Ends are clamped to size - 1; order is
// kept, and more than one entry means a multipart answer.
std::expected<std::vector<ByteRange>, Error> ParseRanges(std::string_view header, std::uint64_t size);

}  // namespace brindle::platform::web
