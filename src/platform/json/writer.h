#pragma once

#include <string>
#include <string_view>

namespace brindle::platform::json {

// A JSON string literal: quotes, backslash and control characters escaped, "<", ">" and "&" as
// \u003c, \u003e and \u0026 so the text is safe inside HTML, U+2028 and U+2029 escaped for
// JavaScript, and every byte that is not valid UTF-8 replaced by U+FFFD.
std::string Quote(std::string_view text);
// The same literal appended to out.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace brindle::platform::json
