#pragma once

#include <array>
#include <string>
#include <string_view>

// The body of a JSON or JavaScript string literal (without its quotes). Both write '"', '\\',
// line feed, carriage return and tab as short escapes, U+2028 and U+2029 as \u2028 and \u2029
// (line ends to JavaScript), every other ASCII character outside their plain set as \u00XX, and
// the rest of UTF-8 as it is; they differ in the plain set, in '/', and in bytes that are not UTF-8.
namespace brindle::platform::text {

struct StringLiteralRules {
  std::array<bool, 128> plain{};        // the ASCII characters written as they are
  bool escape_slash = false;            // '/' as "\/", so that "</script" cannot form
  bool invalid_utf8_as_escape = false;  // a byte that is not UTF-8 as "\ufffd", else as U+FFFD itself
};

void AppendEscapedStringLiteral(std::string& out, std::string_view text, const StringLiteralRules& rules);

}  // namespace brindle::platform::text
