#include "platform/json/writer.h"

#include "platform/text/string_literal.h"

namespace brindle::platform::json {
namespace {

// Quotes, backslash and "<", ">", "&" (so that the text is safe inside HTML) are escaped; DEL is not.
constexpr platform::text::StringLiteralRules kJsonRules = [] {
  platform::text::StringLiteralRules rules;
  for (int c = 0x20; c < 0x80; ++c) rules.plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return rules;
}();

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  platform::text::AppendEscapedStringLiteral(out, text, kJsonRules);
  out += '"';
}

std::string Quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  AppendQuoted(quoted, text);
  return quoted;
}

}  // namespace brindle::platform::json
