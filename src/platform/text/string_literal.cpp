#include "platform/text/string_literal.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace brindle::platform::text {

void AppendEscapedStringLiteral(std::string& out, std::string_view text, const StringLiteralRules& rules) {
  const auto plain = [&](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && rules.plain[byte];
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copies each run of plain ASCII at once: keys, tokens and most replies are nothing else.
    std::size_t run_end = pos;
    while (run_end < text.size() && plain(text[run_end])) ++run_end;
    out.append(text.data() + pos, run_end - pos);
    pos = run_end;
    if (pos == text.size()) break;
    const auto decoded = DecodeUtf8Sequence(text.substr(pos));
    if (!decoded) {
      out += rules.invalid_utf8_as_escape ? std::string_view("\\ufffd") : kReplacementCharacter;
      ++pos;
      continue;
    }
    const auto [code, length] = *decoded;
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (code == '/' && rules.escape_slash) {
          out += "\\/";
        } else if (code < 0x80) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(code));
        } else {
          out.append(text.substr(pos, length));
        }
    }
    pos += length;
  }
}

}  // namespace brindle::platform::text
