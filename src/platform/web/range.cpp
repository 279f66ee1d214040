#include "platform/web/range.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/text/ascii.h"

namespace brindle::platform::web {
namespace {

constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();

std::string_view Trim(std::string_view text) { return text::Trim(text, text::kSpaceAndTab); }

// Decimal digits only, saturating at the largest 64-bit value instead of wrapping.
std::optional<std::uint64_t> ParseNumber(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kHuge - digit) / 10 ? kHuge : value * 10 + digit;
  }
  return value;
}

// A single "a-b", "a-" or "-n", as a range that may still lie past the end (first >= size), or
// nothing when malformed.
std::optional<ByteRange> ParseOneRange(std::string_view range_text, std::uint64_t size) {
  const std::size_t dash = range_text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view first_text = range_text.substr(0, dash);
  const std::string_view last_text = range_text.substr(dash + 1);
  if (first_text.empty()) {
    const auto length = ParseNumber(last_text);
    if (!length) return std::nullopt;
    if (*length == 0) return ByteRange{kHuge, kHuge};  // an empty suffix never overlaps
    return ByteRange{size - std::min(*length, size), size == 0 ? 0 : size - 1};
  }
  const auto first = ParseNumber(first_text);
  if (!first) return std::nullopt;
  std::uint64_t last = kHuge;
  if (!last_text.empty()) {
    const auto parsed = ParseNumber(last_text);
    if (!parsed || *parsed < *first) return std::nullopt;
    last = *parsed;
  }
  return ByteRange{*first, size == 0 ? 0 : std::min(last, size - 1)};
}

}  // namespace

std::expected<std::vector<ByteRange>, Error> ParseRanges(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  header = Trim(header);
  if (!header.starts_with(kUnit)) return std::vector<ByteRange>{};
  header.remove_prefix(kUnit.size());

  std::vector<ByteRange> ranges;
  std::size_t range_count = 0;
  std::size_t start = 0;
  while (start <= header.size()) {
    const std::size_t comma = std::min(header.find(',', start), header.size());
    const std::string_view range_text = Trim(header.substr(start, comma - start));
    start = comma + 1;
    if (range_text.empty()) continue;  // empty list elements are allowed and carry nothing
    if (++range_count > kMaxRanges) return std::vector<ByteRange>{};
    const auto range = ParseOneRange(range_text, size);
    if (!range) return std::vector<ByteRange>{};
    if (range->first < size) ranges.push_back(*range);
  }
  if (range_count == 0) return std::vector<ByteRange>{};
  if (ranges.empty()) {
    return std::unexpected(Error{"Range 头所要的字节范围都不在文件之内", ErrorKind::kUnsatisfiable});
  }
  return ranges;
}

}  // namespace brindle::platform::web
