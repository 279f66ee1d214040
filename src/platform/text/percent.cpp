#include "platform/text/percent.h"

#include "platform/text/hex.h"

namespace brindle::platform::text {

std::optional<char> DecodePercentEscape(std::string_view text) {
  if (text.size() < 3 || text[0] != '%') return std::nullopt;
  const auto high = HexDigitValue(text[1]);
  const auto low = HexDigitValue(text[2]);
  if (!high || !low) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

}  // namespace brindle::platform::text
