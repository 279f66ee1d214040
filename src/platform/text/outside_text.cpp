#include "platform/text/outside_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text/utf8.h"

namespace brindle::platform::text {
namespace {

bool IsControl(char32_t code_point) { return code_point < 0x20 || (code_point >= 0x7f && code_point < 0xa0); }

void AppendEscaped(std::string& out, unsigned value) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 0xf];
  out += kDigits[value & 0xf];
}

}  // namespace

std::string OutsideText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  std::size_t at = 0;
  while (at < text.size()) {
    std::string piece;
    std::size_t length = 1;
    if (const auto decoded = DecodeUtf8Sequence(text.substr(at))) {
      length = decoded->second;
      if (IsControl(decoded->first)) {
        AppendEscaped(piece, static_cast<unsigned>(decoded->first));
      } else {
        piece.assign(text.substr(at, length));
      }
    } else {
      AppendEscaped(piece, static_cast<unsigned char>(text[at]));
    }
    if (out.size() + piece.size() > limit) break;
    out += piece;
    at += length;
  }
  if (at < text.size()) out += fmt::format("…（已截断，原长 {} 字节）", text.size());
  return out;
}

}  // namespace brindle::platform::text
