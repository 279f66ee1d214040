#include "platform/text/percent.h"

#include <fmt/format.h>

#include "platform/text/ascii.h"
#include "platform/text/hex.h"

namespace brindle::platform::text {
namespace {

void AppendEncoded(std::string& out, std::string_view text, bool blank_as_plus) {
  for (const char c : text) {
    if (IsUrlUnreserved(c)) {
      out += c;
    } else if (blank_as_plus && c == ' ') {
      out += '+';
    } else {
      AppendPercentEscape(out, c);
    }
  }
}

}  // namespace

void AppendPercentEncoded(std::string& out, std::string_view text) { AppendEncoded(out, text, false); }

void AppendFormEncoded(std::string& out, std::string_view text) { AppendEncoded(out, text, true); }

void AppendPercentEscape(std::string& out, char byte) {
  out += '%';
  AppendHexByte(out, byte, HexCase::kUpper);
}

std::optional<char> DecodePercentEscape(std::string_view text) {
  if (text.size() < 3 || text[0] != '%') return std::nullopt;
  const auto high = HexDigitValue(text[1]);
  const auto low = HexDigitValue(text[2]);
  if (!high || !low) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

std::expected<std::string, Error> PercentDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    const auto byte = DecodePercentEscape(text.substr(i));
    if (!byte) return std::unexpected(Error{fmt::format("偏移 {} 处的 URL 转义无效", i), ErrorKind::kBadEscape, i});
    decoded += *byte;
    i += 2;
  }
  return decoded;
}

}  // namespace brindle::platform::text
