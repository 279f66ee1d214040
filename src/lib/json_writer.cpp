#include "lib/json_writer.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace brindle::lib::json {
namespace {

// Bytes that stand for themselves inside the literal; the rest need an escape or a UTF-8 check.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

void AppendEscaped(std::string& out, std::string_view valid) {
  std::size_t i = 0;
  while (i < valid.size()) {
    // Copies each run of plain bytes at once; replies hold little else.
    std::size_t run_end = i;
    while (run_end < valid.size() && kPlain[static_cast<unsigned char>(valid[run_end])]) ++run_end;
    out.append(valid.data() + i, run_end - i);
    i = run_end;
    if (i == valid.size()) break;
    const auto c = static_cast<unsigned char>(valid[i++]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else if (c == 0xE2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i]) == 0x80 &&
                   (static_cast<unsigned char>(valid[i + 1]) == 0xA8 ||
                    static_cast<unsigned char>(valid[i + 1]) == 0xA9)) {
          out += static_cast<unsigned char>(valid[i + 1]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  // Only text with bytes beyond ASCII can hold invalid UTF-8; the rest skips the repair copy.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    AppendEscaped(out, platform::text::RepairUtf8(text));
  } else {
    AppendEscaped(out, text);
  }
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  AppendQuoted(quoted, text);
  return quoted;
}

}  // namespace brindle::lib::json
